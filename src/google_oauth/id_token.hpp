#pragma once
// The provider's signing keys (a JSON Web Key Set) and the ID-token check: RS256 only,
// the key chosen by `kid`, then issuer, audience and authorised party, expiry and nonce.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nuvra::google_oauth {

class Jwks {
public:
    struct Key;

    // Keeps the RSA signing keys usable with RS256 (at least 2048 bits); skips keys of
    // other types or uses. A document that is not a key set, or an RSA key with a broken
    // modulus or exponent, is refused.
    [[nodiscard]] static std::expected<Jwks, std::string> parse(std::string_view json);

    // nullptr when no usable key has this id, or when two keys claim it.
    [[nodiscard]] Key const* find(std::string_view kid) const;
    [[nodiscard]] std::size_t size() const { return m_keys.size(); }

private:
    std::map<std::string, std::shared_ptr<Key const>, std::less<>> m_keys;
};

struct IdTokenExpectations {
    std::string_view issuer;
    std::string_view client_id;
    std::string_view nonce;
    std::int64_t now_unix_seconds;
};

// Empty on success; otherwise the reason word logged for the failure ("invalid_signature",
// "invalid_issuer", "invalid_audience", "expired", "invalid_nonce", "unsupported_claims").
[[nodiscard]] std::expected<void, std::string_view> verify_id_token(std::string_view token, Jwks const& keys,
    IdTokenExpectations const& expected);

}
