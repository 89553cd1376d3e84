#include "app/command_harness.hpp"

int main(int argc, char** argv) { return nuvra::app::run_command_harness(argc, argv); }
