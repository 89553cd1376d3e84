#include "app/run.hpp"

namespace nuvra::app {

int run(int, char**) { return 0; }

}
