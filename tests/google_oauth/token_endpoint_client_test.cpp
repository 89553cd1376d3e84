// The sign-in's HTTP client: TLS verified against the given roots, no redirects, the
// body cap, the time limit, loopback-only plain http, and immediate interruption.

#include "google_oauth/fake_identity_provider.hpp"
#include "google_oauth/token_endpoint_client.hpp"
#include "support/http_fake_service.hpp"

#include <gtest/gtest.h>

#include <future>

namespace nuvra::google_oauth {
namespace {

using namespace std::chrono_literals;

Interrupt forever() { return {}; }

TEST(TokenEndpointClient, VerifiesTlsAgainstTheGivenRoots)
{
    auto service = nuvra::testing::FakeService::start();
    ASSERT_TRUE(service.has_value()) << service.error();
    auto url = (*service)->origin() + "/__control/log";

    auto trusted = make_curl_client({ (*service)->ca_file().string() });
    ASSERT_TRUE(trusted.has_value());
    auto answer = (*trusted)->get(url, forever());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);

    auto system_roots = make_curl_client({});
    ASSERT_TRUE(system_roots.has_value());
    auto refused = (*system_roots)->get(url, forever());
    ASSERT_FALSE(refused.has_value()) << "a certificate from an unknown CA is never accepted";
    EXPECT_EQ(refused.error(), HttpFailure::Transport);
}

class LoopbackClientTest : public ::testing::Test {
protected:
    testing::FakeIdentityProvider idp { "c.apps.googleusercontent.com" };
};

TEST_F(LoopbackClientTest, RedirectsAreFinalAnswers)
{
    auto client = *make_curl_client({});
    auto answer = client->get(idp.origin() + "/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fx&state=s", forever());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(idp.record().paths, std::vector<std::string> { "/auth" });
}

TEST_F(LoopbackClientTest, BodiesAreCapped)
{
    auto client = *make_curl_client({ std::nullopt, 2s, 64 });
    auto answer = client->get(idp.origin() + "/certs", forever());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), HttpFailure::TooLarge);
}

TEST_F(LoopbackClientTest, SlowAnswersTimeOut)
{
    testing::IdpScript script;
    script.jwks_delay = 2s;
    idp.script(script);
    auto client = *make_curl_client({ std::nullopt, 200ms });
    auto began = Clock::now();
    auto answer = client->get(idp.origin() + "/certs", forever());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), HttpFailure::Transport);
    EXPECT_LT(Clock::now() - began, 1500ms);
}

TEST_F(LoopbackClientTest, AStopEndsARequestInFlight)
{
    testing::IdpScript script;
    script.jwks_delay = 3s;
    idp.script(script);
    auto client = *make_curl_client({});
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return client->get(idp.origin() + "/certs", { stop.get_token() }); });
    std::this_thread::sleep_for(100ms);
    auto began = Clock::now();
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
    EXPECT_LT(Clock::now() - began, 100ms);
    auto answer = pending.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), HttpFailure::Interrupted);
}

TEST(TokenEndpointClient, PlainHttpOnlyToLoopback)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        { "https://oauth2.googleapis.com/token", true },
        { "http://127.0.0.1:8080/token", true },
        { "http://localhost:8080/token", true },
        { "http://[::1]:8080/token", true },
        { "http://oauth2.googleapis.com/token", false },
        { "ftp://127.0.0.1/token", false },
        { "https://user:pass@oauth2.googleapis.com/token", false },
        { "not a url", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_allowed_endpoint(c.url), c.allowed) << c.url;
    auto client = *make_curl_client({});
    auto refused = client->get("http://192.0.2.1/token", forever());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HttpFailure::Transport);
}

}
}
