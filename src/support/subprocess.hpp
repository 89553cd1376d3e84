#pragma once
// Runs a program (no shell: an absolute path and its arguments) with standard input from
// /dev/null and its standard output and error captured together, and waits for it. Blocks:
// call it where blocking is allowed.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace nuvra::support {

struct ProcessResult {
    int exit_status { -1 }; // -1 when it ended by a signal
    int signal { 0 };
    std::string output; // standard output and error; only the last max_output bytes
};

// Error: why the program could not be started (the system's text, e.g. "No such file or
// directory"); once started, every end is a result.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(
    std::vector<std::string> const& argv, std::size_t max_output = 64 * 1024);

}
