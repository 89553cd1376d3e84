#pragma once
// Plays the GTK main loop for a FakeApp: runs what was posted to main, continuously, on a
// thread of its own, until destroyed.

#include "test_support/fake_app.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace nuvra::google_oauth::testing {

class MainPump {
public:
    explicit MainPump(nuvra::testing::FakeApp& app)
        : m_thread([this, &app] {
            while (!m_stop) {
                app.run_main_tasks();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            app.run_main_tasks();
        })
    {
    }
    ~MainPump()
    {
        m_stop = true;
        m_thread.join();
    }
    MainPump(MainPump const&) = delete;
    MainPump& operator=(MainPump const&) = delete;

private:
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

}
