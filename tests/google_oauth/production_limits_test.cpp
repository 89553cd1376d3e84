// The time limits a real sign-in runs with. Start-up passes no limits of its own, so these
// defaults are what users get; the other sign-in tests shorten them to stay fast, which is
// why they are pinned here.

#include "google_oauth/loopback_listener.hpp"
#include "google_oauth/plugin.hpp"
#include "google_oauth/settings.hpp"
#include "google_oauth/token_endpoint_client.hpp"

#include <gtest/gtest.h>

namespace nuvra::google_oauth {
namespace {

using namespace std::chrono_literals;

TEST(SignInLimits, ProductionValues)
{
    struct Case {
        char const* limit;
        std::chrono::milliseconds actual;
        std::chrono::milliseconds expected;
    };
    Case const cases[] = {
        { "loopback read, per request", Services {}.listener_limits.read_timeout, 3s },
        { "loopback write, per answer", Services {}.listener_limits.write_timeout, 3s },
        { "loopback read, listener default", ListenerLimits {}.read_timeout, 3s },
        { "loopback write, listener default", ListenerLimits {}.write_timeout, 3s },
        { "token and key-set request", HttpClientOptions {}.request_timeout, 15s },
        { "whole attempt", Settings {}.attempt_limit, 180s },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.limit;
    EXPECT_EQ(Services {}.listener_limits.max_connections, 64u) << "loopback connections open at once";
}

}
}
