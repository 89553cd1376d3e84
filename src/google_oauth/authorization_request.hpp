#pragma once
// The per-attempt secrets (PKCE verifier and S256 challenge, state, nonce), drawn from the
// system's CSPRNG and held only in memory, and the authorization URL built from them.

#include <expected>
#include <string>
#include <string_view>

namespace nuvra::google_oauth {

struct AttemptSecrets {
    std::string code_verifier; // 43 characters (32 random bytes)
    std::string state;         // 22 characters (16 random bytes)
    std::string nonce;         // 22 characters (16 random bytes)

    [[nodiscard]] static std::expected<AttemptSecrets, std::string> generate();
    // base64url(SHA-256(verifier))
    [[nodiscard]] std::string code_challenge() const;
};

// `authorization_endpoint` plus the query: response_type, client_id, redirect_uri,
// scope "openid email", state, nonce, code_challenge, code_challenge_method S256 and
// prompt select_account, every value form-encoded.
[[nodiscard]] std::string authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
    std::string_view redirect_uri, AttemptSecrets const& secrets);

}
