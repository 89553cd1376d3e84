#pragma once

#include "platform/pulse_daemon.hpp"
#include "test_support/skips.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace nuvra::platform::testing {

// A test suite with one private daemon, started before its first test and ended after its
// last. Each suite type gets its own daemon. Call require_daemon() first in SetUp(): it
// skips the test when pulseaudio is not installed and fails it when the daemon did not start.
template<typename Suite>
class PulseDaemonSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!PulseDaemon::installed())
            return;
        std::string why;
        s_daemon = PulseDaemon::start(&why).release();
        if (!s_daemon)
            s_start_error = why;
    }
    static void TearDownTestSuite()
    {
        delete s_daemon;
        s_daemon = nullptr;
    }
    void require_daemon(std::string_view untested)
    {
        if (!PulseDaemon::installed())
            NUVRA_SKIP_ONLY_IF_ALLOWED("pulse", "pulseaudio is not installed: " + std::string(untested) + " is not tested");
        ASSERT_TRUE(s_daemon) << s_start_error;
    }

    static inline PulseDaemon* s_daemon = nullptr;
    static inline std::string s_start_error;
};

}
