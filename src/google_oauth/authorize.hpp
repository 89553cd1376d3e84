#pragma once
// One Google sign-in: the authorization-code flow with PKCE for an installed application,
// through the system browser and a loopback redirect, ending with a verified ID token.
// Runs on the attempt's thread; returns promptly once interrupted.

#include "google_oauth/callback_page.hpp"
#include "google_oauth/interrupt.hpp"
#include "google_oauth/loopback_listener.hpp"
#include "google_oauth/oauth_error.hpp"
#include "google_oauth/settings.hpp"
#include "google_oauth/token_endpoint_client.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace nuvra::google_oauth {

struct GoogleIdentity {
    std::string client_id;
    std::string id_token; // exactly as the provider returned it
    // {"clientId", "idToken"}
    [[nodiscard]] support::json::Json to_json() const;
};

constexpr auto wire_shape(std::type_identity<GoogleIdentity>)
{
    using S = GoogleIdentity;
    using namespace support::wire;
    return shape<S>("GoogleIdentity", member("clientId", &S::client_id), member("idToken", &S::id_token));
}

// The attempt was cancelled or ran out of time; the caller says which.
struct Interrupted { };

using AuthorizeOutcome = std::variant<GoogleIdentity, OAuthError, Interrupted>;

struct AuthorizeServices {
    // Opens the URL in the user's default browser without waiting for it.
    std::function<std::expected<void, std::string>(std::string const& url)> open_url;
    std::function<std::expected<std::unique_ptr<TokenEndpointClient>, std::string>()> make_client;
    std::function<std::int64_t()> unix_now; // seconds; the system clock when empty
    ListenerLimits listener_limits;
};

[[nodiscard]] AuthorizeOutcome authorize(Settings const& settings, CallbackPage const& page,
    AuthorizeServices const& services, Interrupt const& interrupt);

}
