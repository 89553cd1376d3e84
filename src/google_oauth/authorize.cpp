/*
 * Runs one sign-in from start to finish on the calling thread: bind the loopback listener, fetch
 * the provider's key set, open the browser, wait for the redirect, exchange the code for tokens
 * and verify the ID token. Each step needs results of earlier ones, and the first failure ends the
 * attempt with an OAuthError. An interrupt is reported as Interrupted instead, without a log line.
 * Provider text is reduced to a harmless form before it reaches the log.
 */
#include "google_oauth/authorize.hpp"

#include "google_oauth/authorization_request.hpp"
#include "google_oauth/id_token.hpp"
#include "google_oauth/token_response.hpp"
#include "support/http/transport.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace nuvra::google_oauth {

namespace {

void warn(std::string_view phase, std::string_view reason)
{
    // Phase and reason only: never a code, token, verifier or secret.
    support::log::get("nuvra_desktop_lib::google_oauth")->warn("Google sign-in failed: phase={} reason={}", phase, reason);
}

// The build's test trust anchor (NUVRA_TEST_CA_FILE, development builds only) applies
// here as it does to the shared transport, unless the settings name their own.
std::optional<std::string> trusted_roots(Settings const& settings)
{
    if (settings.ca_file)
        return settings.ca_file;
    if (auto from_environment = support::http::Settings::from_environment().ca_file)
        return from_environment->string();
    return std::nullopt;
}

// The provider's `error` value of a denial, when it has the form of an error code; any
// other text (which could carry anything) is not logged.
std::string_view loggable_error_code(std::string_view error)
{
    // "access_denied" passes and is logged as it stands; an empty value, one over 64 bytes or one
    // with a space is replaced by the fixed text.
    bool const code_like = !error.empty() && error.size() <= 64 && std::ranges::all_of(error, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    });
    return code_like ? error : "unrecognized_provider_error";
}

// The answer's media type when it reads as one; the header is the server's own text.
std::string loggable_media_type(std::string_view content_type)
{
    auto type = media_type(content_type);
    if (type.empty())
        return "none";
    // At most 100 bytes, with lower-case letters, digits and the listed punctuation; "text/html"
    // passes, while a space or a control character gives "unreadable".
    bool const token_like = type.size() <= 100 && std::ranges::all_of(type, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("/+.-_!#$&^").find(c) != std::string_view::npos;
    });
    return token_like ? type : "unreadable";
}

std::string_view failure_text(HttpFailure failure)
{
    switch (failure) {
    case HttpFailure::Transport:
        return "transport_error";
    case HttpFailure::TooLarge:
        return "too_large";
    case HttpFailure::Interrupted:
        return "interrupted";
    }
    // Reached only for a value outside the enumerators; it keeps every path returning a text.
    return "transport_error";
}

std::int64_t system_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}

support::json::Json GoogleIdentity::to_json() const
{
    return support::wire::to_json(*this);
}

AuthorizeOutcome authorize(Settings const& settings, CallbackPage const& page, AuthorizeServices const& services,
    Interrupt const& interrupt)
{
    // Bound before anything else because the redirect URI comes from the listener, and both the
    // authorization URL and the token request carry it.
    auto listener = LoopbackListener::bind(services.listener_limits);
    if (!listener)
        return OAuthError::NativeUnavailable;
    auto redirect_uri = (*listener)->redirect_uri();

    // A supplied factory replaces the curl client entirely, so trusted_roots is then not
    // consulted. The next check covers both an error and a null client.
    auto client = services.make_client ? services.make_client() : make_curl_client({ trusted_roots(settings) });
    if (!client || !*client)
        return OAuthError::NativeUnavailable;

    // The key set comes first, so a provider that cannot be reached never sends the user
    // to the browser for nothing.
    auto const& endpoints = settings.endpoints;
    // Checked just before the first request uses it; the other three endpoints are checked after
    // the key set is loaded and before any of them is used.
    if (!is_allowed_endpoint(endpoints.jwks))
        return OAuthError::InvalidConfiguration;
    auto jwks_answer = (*client)->get(endpoints.jwks, interrupt);
    if (!jwks_answer) {
        // Interruption is separated from real transport errors so that a cancelled attempt is
        // neither logged nor shown as a network problem.
        if (jwks_answer.error() == HttpFailure::Interrupted)
            return Interrupted {};
        warn("key_set", failure_text(jwks_answer.error()));
        return OAuthError::NetworkError;
    }
    // Only 200 is accepted; another success status such as 204 also ends as NetworkError.
    if (jwks_answer->status != 200) {
        warn("key_set", fmt::format("status_{}", jwks_answer->status));
        return OAuthError::NetworkError;
    }
    if (!is_jwks_content_type(jwks_answer->content_type)) {
        warn("key_set", fmt::format("content_type_refused type={}", loggable_media_type(jwks_answer->content_type)));
        return OAuthError::NetworkError;
    }
    auto keys = Jwks::parse(jwks_answer->body);
    if (!keys) {
        warn("key_set", fmt::format("malformed_key_set ({})", keys.error()));
        return OAuthError::NetworkError;
    }

    if (!is_allowed_endpoint(endpoints.issuer) || !is_allowed_endpoint(endpoints.authorization)
        || !is_allowed_endpoint(endpoints.token))
        return OAuthError::InvalidConfiguration;

    // Fresh for each call, so a redirect left over from an earlier attempt does not match this
    // state.
    auto secrets = AttemptSecrets::generate();
    if (!secrets)
        return OAuthError::NativeUnavailable;
    auto url = authorization_url(endpoints.authorization, settings.client_id, redirect_uri, *secrets);
    // Last check before something visible happens: an attempt cancelled during the key set
    // download opens no browser page.
    if (interrupt.fired())
        return Interrupted {};
    // If opening fails while the attempt is also interrupted, the interruption wins, so the user
    // who cancelled does not get a browser error.
    if (!services.open_url || !services.open_url(url))
        return interrupt.fired() ? AuthorizeOutcome(Interrupted {}) : AuthorizeOutcome(OAuthError::BrowserUnavailable);

    // Blocks until a callback, a failure or the interrupt. The listener is closed straight after,
    // before the token exchange, whichever way the wait ended.
    auto callback = (*listener)->wait_for_callback(secrets->state, page, interrupt);
    (*listener)->close();
    switch (callback.kind) {
    case CallbackWait::Kind::Interrupted:
        return Interrupted {};
    case CallbackWait::Kind::AcceptFailed:
        return OAuthError::NativeUnavailable;
    case CallbackWait::Kind::Denied:
        warn("authorization", loggable_error_code(callback.error));
        return OAuthError::ProviderDenied;
    case CallbackWait::Kind::Code:
        break;
    }

    // redirect_uri must be the same string as in the authorization URL, and code_verifier the text
    // whose hash went there as code_challenge; the provider checks both against the code.
    FormFields form {
        { "grant_type", "authorization_code" },
        { "code", std::move(callback.code) },
        { "redirect_uri", redirect_uri },
        { "code_verifier", secrets->code_verifier },
        { "client_id", settings.client_id },
        { "client_secret", settings.client_secret },
    };
    auto token_answer = (*client)->post_form(endpoints.token, form, interrupt);
    if (!token_answer) {
        if (token_answer.error() == HttpFailure::Interrupted)
            return Interrupted {};
        // An oversized answer is logged as an invalid response and everything else as a transport
        // error, but the caller gets ProviderInvalid for both.
        warn("token_exchange",
            token_answer.error() == HttpFailure::TooLarge ? "invalid_token_response" : "transport_error");
        return OAuthError::ProviderInvalid;
    }
    // Two levels: an error means the answer could not be accepted, while a value holding an empty
    // optional means it was read but had no ID token.
    auto id_token = read_token_answer(*token_answer);
    if (!id_token) {
        warn("token_exchange", id_token.error());
        return OAuthError::ProviderInvalid;
    }
    if (!*id_token) {
        warn("token_response", "missing_id_token");
        return OAuthError::ProviderInvalid;
    }

    // Ties the token to this attempt: the configured issuer and client, the nonce sent in the URL,
    // and the current time in seconds, which services.unix_now can replace.
    IdTokenExpectations expected { endpoints.issuer, settings.client_id, secrets->nonce,
        services.unix_now ? services.unix_now() : system_now() };
    auto verified = verify_id_token(**id_token, *keys, expected);
    if (!verified) {
        warn("claims_verification", verified.error());
        return OAuthError::ProviderInvalid;
    }
    // Reached only after verification, so a GoogleIdentity from here holds a verified token. The
    // string is moved out because nothing reads it afterwards.
    return GoogleIdentity { settings.client_id, std::move(**id_token) };
}

}
