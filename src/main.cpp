#include "app/run.hpp"

int main(int argc, char** argv) { return nuvra::app::run(argc, argv); }
