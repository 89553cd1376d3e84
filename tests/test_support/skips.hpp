#pragma once
// Suites that need something from the machine (a private Secret Service, …) fail when it
// is missing, so `make test` and CI never pass without running them. A developer who knows
// the machine lacks it asks for the skip by name: NUVRA_ALLOW_SKIP=keyring (a comma- or
// space-separated list; "all" allows every skip).

#include <cstdlib>
#include <string_view>

namespace nuvra::testing {

inline bool skip_allowed(std::string_view what)
{
    char const* list = std::getenv("NUVRA_ALLOW_SKIP");
    if (!list)
        return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        auto end = rest.find_first_of(", ");
        auto item = rest.substr(0, end);
        if (item == what || item == "all")
            return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

}

// In a fixture's SetUp or a test body: skips when NUVRA_ALLOW_SKIP names `what`, fails
// with the reason otherwise.
#define NUVRA_SKIP_ONLY_IF_ALLOWED(what, reason)                                                         \
    do {                                                                                                 \
        if (::nuvra::testing::skip_allowed(what))                                                        \
            GTEST_SKIP() << (reason);                                                                    \
        FAIL() << (reason) << " (set NUVRA_ALLOW_SKIP=" << (what) << " to skip these tests on purpose)"; \
    } while (false)
