// The loopback listener over real TCP connections: stray, slow, oversized and reset
// connections never end the wait nor hold up the redirect; the redirect does end it;
// cancellation is immediate.

#include "google_oauth/loopback_client.hpp"
#include "google_oauth/loopback_listener.hpp"
#include "test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace nuvra::google_oauth {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::status_line;

constexpr std::string_view kState = "the-expected-state-123";

CallbackPage page() { return { "en", "Return to <Nuvra>", "You can close this tab." }; }

// Each test drives the listener from two sides: start() runs the wait on a thread of its own,
// while the test thread plays the browser or the stray client through LoopbackClient. The futures
// are locals of the tests, so they are destroyed, and the wait is over, before the fixture's
// listener goes.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override { rebind({ 300ms, 300ms }); }

    // Replaces the listener and port. The ASSERT lines return from this helper only, so a test
    // that calls it checks HasFatalFailure() before going on.
    void rebind(ListenerLimits limits)
    {
        listener.reset();
        auto bound = LoopbackListener::bind(limits);
        ASSERT_TRUE(bound.has_value());
        listener = std::move(*bound);
        port = static_cast<std::uint16_t>(std::stoi(listener->address().substr(listener->address().find(':') + 1)));
        ASSERT_EQ(listener->address(), "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(listener->redirect_uri(), "http://127.0.0.1:" + std::to_string(port) + "/oauth/google/callback");
    }

    // The interrupt carries both the stop token and the deadline. A future from std::async blocks
    // in its destructor until the task ends, so the limit also bounds how long a failed test can
    // hang.
    std::future<CallbackWait> start(Clock::duration limit = 20s)
    {
        Interrupt interrupt { stop.get_token(), Clock::now() + limit };
        return std::async(std::launch::async,
            [this, interrupt] { return listener->wait_for_callback(kState, page(), interrupt); });
    }

    std::string get(std::string const& target, std::string const& host = {})
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? listener->address() : host)
            + "\r\nUser-Agent: test\r\n\r\n";
    }

    std::string redirect(std::string const& code) { return get("/oauth/google/callback?state=" + std::string(kState) + "&code=" + code); }

    // One request on one connection. The placeholder stands for a connection still open after 5 s
    // and makes a status comparison fail with a readable text.
    std::string exchange(std::string const& request)
    {
        LoopbackClient client(port);
        EXPECT_TRUE(client.connected());
        client.send(request);
        return client.read_all().value_or("<no close>");
    }

    // The future gets a full second to become ready, so a slow end fails on the 100 ms check with
    // the measured time, and only a stuck one trips the ASSERT.
    void cancel_and_expect_prompt_end(std::future<CallbackWait>& waiting)
    {
        auto began = Clock::now();
        stop.request_stop();
        ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
        EXPECT_LT(Clock::now() - began, 100ms);
        EXPECT_EQ(waiting.get().kind, CallbackWait::Kind::Interrupted);
    }

    std::unique_ptr<LoopbackListener> listener;
    std::uint16_t port { 0 };
    std::stop_source stop;
};

TEST_F(ListenerTest, StrayRequestsAreRefusedAndTheRedirectWins)
{
    auto waiting = start();
    for (auto const& stray : { get("/favicon.ico"), "POST /oauth/google/callback?state=" + std::string(kState) + "&code=x HTTP/1.1\r\nHost: " + listener->address() + "\r\n\r\n",
             get("/oauth/google/callback?state=" + std::string(kState) + "&code=x", "localhost:" + std::to_string(port)),
             get("/oauth/google/callback?state=wrong&code=x") }) {
        auto answer = exchange(stray);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
        // The page title contains angle brackets, so this shows that refusals carry the callback
        // page too and that its text is HTML-escaped.
        EXPECT_NE(answer.find("Return to &lt;Nuvra&gt;"), std::string::npos);
    }
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "a refusal never ends the wait";

    auto answer = exchange(redirect("4%2F0Ab%2Bc"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    auto result = waiting.get();
    EXPECT_EQ(result.kind, CallbackWait::Kind::Code);
    // The code is handed over percent-decoded: %2F became a slash and %2B a plus.
    EXPECT_EQ(result.code, "4/0Ab+c");
}

TEST_F(ListenerTest, DenialIsAnsweredAndEndsTheWait)
{
    auto waiting = start();
    auto answer = exchange(get("/oauth/google/callback?error=access_denied&state=" + std::string(kState)));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(waiting.get().kind, CallbackWait::Kind::Denied);
}

TEST_F(ListenerTest, SlowAndOversizedRequestsAreRefusedInTime)
{
    auto waiting = start();
    {
        LoopbackClient slow(port);
        // The request stops in the middle of its first line, so only the 300 ms read limit can end
        // it.
        slow.send("GET /oauth/google/callback?state=");
        auto began = Clock::now();
        auto answer = slow.read_all(3s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(status_line(*answer), "HTTP/1.1 400 Bad Request");
        // The clock starts after the connection was made, so part of the 300 ms may already be
        // gone; 50 ms of slack allows for that.
        EXPECT_GE(Clock::now() - began, 250ms) << "answered after the read limit, not before";
    }
    {
        LoopbackClient big(port);
        // 9005 bytes without a line end, so there is no complete request line to judge.
        big.send("GET /" + std::string(9000, 'a'));
        auto answer = big.read_all(3s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(status_line(*answer), "HTTP/1.1 400 Bad Request");
    }
    exchange(redirect("code"));
    EXPECT_EQ(waiting.get().kind, CallbackWait::Kind::Code);
}

TEST_F(ListenerTest, APeerThatResetsIsSurvived)
{
    nuvra::testing::LogCapture logs;
    auto waiting = start();
    {
        LoopbackClient rude(port);
        rude.send("GET /oauth/google/callback?state=");
        rude.reset();
    }
    std::this_thread::sleep_for(50ms);
    exchange(redirect("code"));
    EXPECT_EQ(waiting.get().kind, CallbackWait::Kind::Code);
    auto messages = logs.messages();
    // Whether the listener still tries to answer the reset connection depends on timing, so both
    // no message and one message are accepted.
    EXPECT_LE(std::count(messages.begin(), messages.end(), "Google callback acknowledgement could not be delivered."), 1);
}

// Local connections that send nothing, or trickle bytes, while the browser's redirect
// arrives: each has its own deadline, so the redirect does not wait for theirs.
TEST_F(ListenerTest, TheRedirectIsAnsweredAtOnceBehindACrowd)
{
    rebind({}); // the real limits: 3 s to read each connection
    ASSERT_FALSE(HasFatalFailure());
    auto waiting = start(60s);
    std::vector<std::unique_ptr<LoopbackClient>> idle, slow;
    // 40 connections in all, which stays below the default cap of 64, so none has to be closed to
    // make room for the browser.
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(port));
        slow.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(idle.back()->connected() && slow.back()->connected());
        slow.back()->send("GET /oauth/google/callback?state=");
    }
    std::atomic<bool> done { false };
    std::thread trickle([&] {
        // Every slow connection gets a byte about every 100 ms, so a read limit that restarted
        // with each byte would not run out.
        while (!done) {
            for (auto& client : slow)
                client->send("a");
            std::this_thread::sleep_for(100ms);
        }
    });

    auto began = Clock::now();
    LoopbackClient browser(port);
    browser.send(redirect("code"));
    auto answer = browser.read_all(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::printf("redirect answered after %lld ms behind 20 idle and 20 slow-sending connections\n",
        static_cast<long long>(took.count()));
    // The thread is stopped and joined before the ASSERT lines below: returning early with a
    // joinable thread would terminate the process.
    done = true;
    trickle.join();
    // If the redirect did not end the wait, stopping it here keeps the future from blocking until
    // the 60 s deadline.
    if (waiting.wait_for(5s) != std::future_status::ready)
        stop.request_stop();

    ASSERT_TRUE(answer.has_value()) << "no answer within 10 s";
    EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
    // A serial listener needs 3 s for the first idle connection alone.
    EXPECT_LT(took, 1s);
    auto result = waiting.get();
    EXPECT_EQ(result.kind, CallbackWait::Kind::Code);
    EXPECT_EQ(result.code, "code");
}

TEST_F(ListenerTest, BeyondTheCapTheOldestIdleConnectionGoes)
{
    // With a cap of 4, the fifth and sixth connections push out the first and second. The redirect
    // is the seventh and also arrives while the cap is reached.
    rebind({ 3s, 3s, 4 });
    ASSERT_FALSE(HasFatalFailure());
    auto waiting = start();
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 6; ++i)
        idle.push_back(std::make_unique<LoopbackClient>(port));
    // The two oldest make room for the newer ones: closed unanswered, long before 3 s.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(idle[i]->read_all(2s).value_or("<still open>"), "") << i;
    auto began = Clock::now();
    EXPECT_EQ(status_line(exchange(redirect("code"))), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - began, 1s);
    EXPECT_EQ(waiting.get().kind, CallbackWait::Kind::Code);
}

TEST_F(ListenerTest, CancelEndsTheWaitAtOnce)
{
    auto waiting = start();
    // Gives the other thread time to enter the wait, so the stop reaches a listener that is
    // already blocked.
    std::this_thread::sleep_for(50ms);
    cancel_and_expect_prompt_end(waiting);
}

TEST_F(ListenerTest, CancelDuringARequestDropsItWithoutAnswer)
{
    auto waiting = start();
    LoopbackClient client(port);
    client.send("GET /oauth/google/callback?state=");
    std::this_thread::sleep_for(50ms);
    cancel_and_expect_prompt_end(waiting);
    // An empty string means closed without a single byte, not even a 400 as for a request that
    // runs out of time.
    EXPECT_EQ(client.read_all(1s).value_or("<open>"), "");
}

TEST_F(ListenerTest, TheAttemptDeadlineEndsTheWait)
{
    // No stop is requested here. The deadline yields the same kind as a cancel, so a caller that
    // must tell the two apart cannot do so from the kind.
    auto waiting = start(200ms);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get().kind, CallbackWait::Kind::Interrupted);
}

}
}
