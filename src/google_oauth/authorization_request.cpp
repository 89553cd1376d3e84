/*
 * Draws the random values that tie one sign-in attempt together and puts them in the URL opened in
 * the browser. generate must succeed first; authorization_url then sends the state, the nonce and
 * only the hash of the verifier, while the verifier itself stays in AttemptSecrets for the later
 * token request.
 */
#include "google_oauth/authorization_request.hpp"

#include "google_oauth/encoding.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace nuvra::google_oauth {

namespace {

std::expected<std::string, std::string> random_base64url(std::size_t bytes)
{
    // Unpadded base64url turns 32 bytes into 43 characters and 16 bytes into 22.
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        return std::unexpected(std::string("random source unavailable"));
    return base64url_encode(raw);
}

}

std::expected<AttemptSecrets, std::string> AttemptSecrets::generate()
{
    AttemptSecrets secrets;
    auto verifier = random_base64url(32);
    auto state = random_base64url(16);
    auto nonce = random_base64url(16);
    // One failed draw discards all three, so no attempt starts with an empty value.
    if (!verifier || !state || !nonce)
        return std::unexpected(std::string("random source unavailable"));
    secrets.code_verifier = std::move(*verifier);
    secrets.state = std::move(*state);
    secrets.nonce = std::move(*nonce);
    return secrets;
}

std::string AttemptSecrets::code_challenge() const
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The hash covers the 43-character encoded text, not the 32 raw bytes, because that text is
    // what the token request sends as code_verifier.
    SHA256(reinterpret_cast<unsigned char const*>(code_verifier.data()), code_verifier.size(), digest);
    return base64url_encode(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest));
}

std::string authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
    std::string_view redirect_uri, AttemptSecrets const& secrets)
{
    FormFields fields {
        { "response_type", "code" },
        { "client_id", std::string(client_id) },
        { "redirect_uri", std::string(redirect_uri) },
        { "scope", "openid email" },
        { "state", secrets.state },
        { "nonce", secrets.nonce },
        { "code_challenge", secrets.code_challenge() },
        { "code_challenge_method", "S256" },
        { "prompt", "select_account" },
    };
    std::string url(authorization_endpoint);
    // An endpoint that already has a query, such as one ending in "?hl=en", is continued with '&';
    // otherwise '?' starts the query.
    url.push_back(url.find('?') == std::string::npos ? '?' : '&');
    url += form_encode(fields);
    return url;
}

}
