#include "app/command_harness.hpp"
#include "app/command_typescript.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// `--typescript [FILE]`: the page's map of the command table, written over FILE (by default
// the checked-in map of the source tree this program was built from); "-" prints it.
int write_typescript(int argc, char** argv)
{
    if (argc > 3) {
        std::fputs("usage: nuvra-commands --typescript [FILE | -]\n", stderr);
        return 2;
    }
    auto map = nuvra::app::command_map_typescript();
    std::string_view target = argc == 3 ? argv[2] : "";
    if (target == "-") {
        std::fputs(map.c_str(), stdout);
        return 0;
    }
    auto file = target.empty() ? std::filesystem::path(NUVRA_SOURCE_DIR) / nuvra::app::kCommandMapPath : std::filesystem::path(target);
    if (auto written = nuvra::app::write_command_map(file, map); !written) {
        std::fprintf(stderr, "nuvra-commands: %s\n", written.error().c_str());
        return 1;
    }
    std::printf("wrote %s\n", file.c_str());
    return 0;
}

}

int main(int argc, char** argv)
{
    int code = argc >= 2 && std::string_view(argv[1]) == "--typescript" ? write_typescript(argc, argv)
                                                                        : nuvra::app::run_command_harness();
    // As the app: the process ends without tearing down the managed states.
    std::fflush(nullptr);
    std::_Exit(code);
}
