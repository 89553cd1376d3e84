#pragma once
// What may end a sign-in step early: the attempt's cancellation and its overall deadline.
// Every wait of the flow takes one and returns promptly when either fires.

#include <chrono>
#include <stop_token>

namespace nuvra::google_oauth {

using Clock = std::chrono::steady_clock;

struct Interrupt {
    std::stop_token stop;
    Clock::time_point deadline { Clock::time_point::max() };

    [[nodiscard]] bool fired() const { return stop.stop_requested() || Clock::now() >= deadline; }
};

}
