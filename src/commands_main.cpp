#include "app/command_harness.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int code = nuvra::app::run_command_harness(argc, argv);
    // As the app: the process ends without tearing down the managed states.
    std::fflush(nullptr);
    std::_Exit(code);
}
