/*
 * Builds RSA public keys from a JSON key set and checks signed ID tokens against them. Parsing
 * stores the keys by id; verification takes the id from the token's header, looks the key up,
 * checks the signature over the raw token text and only then decodes the claims and compares them
 * with the caller's expectations. Both stages refuse on the first failure, and small helpers turn
 * missing or wrongly typed JSON members into nullopt, so that absence fails a comparison instead
 * of throwing.
 */
#include "google_oauth/id_token.hpp"

#include "google_oauth/encoding.hpp"
#include "support/json.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <vector>

namespace nuvra::google_oauth {

namespace {

using support::json::Json;

constexpr int kMinimumModulusBits = 2048;

// These deleters pair OpenSSL objects with their own free functions, so every early return below
// releases what was already allocated.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Takes modulus and exponent as big-endian bytes and returns null on any OpenSSL failure. The
// builder refers to the two BIGNUMs until OSSL_PARAM_BLD_to_param has run, so they have to stay
// alive up to that call.
std::unique_ptr<EVP_PKEY, PkeyFree> rsa_public_key(std::string const& n, std::string const& e)
{
    std::unique_ptr<BIGNUM, BnFree> bn_n(
        BN_bin2bn(reinterpret_cast<unsigned char const*>(n.data()), static_cast<int>(n.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> bn_e(
        BN_bin2bn(reinterpret_cast<unsigned char const*>(e.data()), static_cast<int>(e.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld)
        return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    // OpenSSL hands the new key out through a raw pointer; the unique_ptr takes ownership once the
    // call has succeeded.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// Malformed base64url, malformed JSON and JSON that is not an object all end as nullopt, so
// callers can look members up without checking the type first.
std::optional<Json> decode_json_part(std::string_view part)
{
    auto bytes = base64url_decode(part);
    if (!bytes)
        return std::nullopt;
    auto json = support::json::parse(*bytes);
    if (!json || !json->is_object())
        return std::nullopt;
    return std::move(*json);
}

// An empty optional compares unequal to every string. A test such as string_member(x, "alg") !=
// "RS256" therefore also rejects a member that is missing or not a string.
std::optional<std::string> string_member(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}

// The modulus length is kept because an RSA signature has exactly that many bytes: 256 for a
// 2048-bit key.
struct Jwks::Key {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::size_t modulus_bytes;
};

std::expected<Jwks, std::string> Jwks::parse(std::string_view json)
{
    auto document = support::json::parse(json);
    if (!document || !document->is_object())
        return std::unexpected(std::string("not a JSON object"));
    auto keys = document->find("keys");
    if (keys == document->end() || !keys->is_array())
        return std::unexpected(std::string("no keys array"));

    Jwks out;
    // Counts how often each id occurs among the RSA signing keys, since the map alone would
    // silently keep the last one.
    std::map<std::string, int, std::less<>> claims;
    for (auto const& jwk : *keys) {
        if (!jwk.is_object())
            return std::unexpected(std::string("a key is not an object"));
        if (string_member(jwk, "kty") != "RSA")
            continue;
        // "use" and "alg" are optional: an absent member lets the key through, while a present one
        // must have the right value.
        if (jwk.contains("use") && string_member(jwk, "use") != "sig")
            continue;
        if (jwk.contains("alg") && string_member(jwk, "alg") != "RS256")
            continue;
        auto kid = string_member(jwk, "kid");
        if (!kid)
            continue; // never selectable
        auto n_text = string_member(jwk, "n");
        auto e_text = string_member(jwk, "e");
        auto n = n_text ? base64url_decode(*n_text) : std::nullopt;
        auto e = e_text ? base64url_decode(*e_text) : std::nullopt;
        // A broken RSA key fails the whole set, unlike a key of another type or use, which is
        // skipped.
        if (!n || !e || n->empty() || e->empty())
            return std::unexpected(std::string("an RSA key has no valid modulus or exponent"));
        // Counted before the size check, so a key that is too short still makes its id ambiguous
        // when a longer key shares it.
        ++claims[*kid];
        auto key = rsa_public_key(*n, *e);
        if (!key)
            return std::unexpected(std::string("an RSA key could not be built"));
        if (EVP_PKEY_get_bits(key.get()) < kMinimumModulusBits)
            continue;
        auto entry = std::make_shared<Key>();
        entry->modulus_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
        entry->key = std::move(key);
        out.m_keys[*kid] = std::move(entry);
    }
    // An id claimed twice cannot say which key signed.
    for (auto const& [kid, count] : claims)
        if (count > 1)
            out.m_keys[kid] = nullptr;
    return out;
}

Jwks::Key const* Jwks::find(std::string_view kid) const
{
    // Two cases give nullptr: the id is not in the map, or its entry was set to null because the
    // id was claimed twice.
    auto it = m_keys.find(kid);
    return it == m_keys.end() ? nullptr : it->second.get();
}

// Returns the reason for the first failed check. Everything up to and including the signature
// check reports the same word; claim failures get their own words and can only appear for a
// correctly signed token.
std::expected<void, std::string_view> verify_id_token(std::string_view token, Jwks const& keys,
    IdTokenExpectations const& expected)
{
    constexpr std::string_view kSignature = "invalid_signature";
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // Exactly two dots are required, for header, payload and signature. With no first dot,
    // `second` is npos as well and the token is refused here.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::unexpected(kSignature);
    auto header_part = token.substr(0, first);
    auto payload_part = token.substr(first + 1, second - first - 1);
    auto signature_part = token.substr(second + 1);

    // The signature is checked before any claim is read.
    auto header = decode_json_part(header_part);
    if (!header)
        return std::unexpected(kSignature);
    if (string_member(*header, "alg") != "RS256")
        return std::unexpected(kSignature); // "none", HS256 with the modulus as key, PS256, …
    // "crit" lists extensions the receiver must understand; none are implemented here, so its
    // presence is enough to refuse.
    if (header->contains("crit"))
        return std::unexpected(kSignature);
    auto kid = string_member(*header, "kid");
    if (!kid)
        return std::unexpected(kSignature);
    auto const* key = keys.find(*kid);
    if (!key)
        return std::unexpected(kSignature);
    auto signature = base64url_decode(signature_part);
    // Comparing lengths first refuses a signature that cannot belong to this key before any digest
    // is computed.
    if (!signature || signature->size() != key->modulus_bytes)
        return std::unexpected(kSignature);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    // The signature covers the encoded text "header.payload" as received, so the decoded JSON must
    // not be serialised again for this.
    auto signed_part = token.substr(0, second);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->key.get()) != 1
        || EVP_DigestVerify(md.get(), reinterpret_cast<unsigned char const*>(signature->data()), signature->size(),
               reinterpret_cast<unsigned char const*>(signed_part.data()), signed_part.size())
            != 1)
        return std::unexpected(kSignature);

    // From here on the payload is known to be signed by the selected key.
    auto claims = decode_json_part(payload_part);
    if (!claims)
        return std::unexpected(std::string_view("unsupported_claims"));
    if (string_member(*claims, "iss") != expected.issuer)
        return std::unexpected(std::string_view("invalid_issuer"));

    // The audience may be a string or an array, but an array counts only with exactly one entry:
    // ["a", "b"] is refused even if "a" is the client id.
    auto aud = claims->find("aud");
    bool audience_ok = false;
    if (aud != claims->end()) {
        if (aud->is_string())
            audience_ok = aud->get<std::string>() == expected.client_id;
        else if (aud->is_array() && aud->size() == 1 && (*aud)[0].is_string())
            audience_ok = (*aud)[0].get<std::string>() == expected.client_id;
    }
    if (!audience_ok)
        return std::unexpected(std::string_view("invalid_audience"));
    // The authorised party is optional, but when present it must name this client.
    if (claims->contains("azp") && string_member(*claims, "azp") != expected.client_id)
        return std::unexpected(std::string_view("invalid_audience"));

    auto exp = claims->find("exp");
    // There is no leeway: with now = 1000, exp = 1000 is already expired and 1001 passes. Reading
    // it as a double also admits fractional times.
    if (exp == claims->end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(expected.now_unix_seconds))
        return std::unexpected(std::string_view("expired"));

    // The nonce ties the token to the expectations of this attempt; a missing one is refused like
    // a wrong one.
    auto nonce = string_member(*claims, "nonce");
    if (!nonce || *nonce != expected.nonce)
        return std::unexpected(std::string_view("invalid_nonce"));
    return {};
}

}
