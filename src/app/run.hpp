#pragma once

namespace nuvra::app {

// Assembles the application and runs its event loop; returns the process's exit status.
int run(int argc, char** argv);

}
