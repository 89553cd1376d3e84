#pragma once
// RSA keys made in the test, their JWK form, and compact JWTs signed with them (or with
// whatever a hostile token would carry: "none", HS256 keyed with the modulus, …).

#include "google_oauth/encoding.hpp"
#include "support/json.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace nuvra::google_oauth::testing {

using support::json::Json;

class TestKey {
public:
    explicit TestKey(std::string kid, unsigned bits = 2048)
        : m_kid(std::move(kid))
        , m_key(EVP_RSA_gen(bits))
    {
        if (!m_key)
            throw std::runtime_error("RSA key generation failed");
    }
    TestKey(TestKey const&) = delete;
    TestKey& operator=(TestKey const&) = delete;
    ~TestKey() { EVP_PKEY_free(m_key); }

    std::string const& kid() const { return m_kid; }

    std::string modulus() const { return bn_param(OSSL_PKEY_PARAM_RSA_N); }
    std::string exponent() const { return bn_param(OSSL_PKEY_PARAM_RSA_E); }

    Json jwk(std::string const& kid_override = {}) const
    {
        Json key = Json::object();
        key["kty"] = "RSA";
        key["use"] = "sig";
        key["alg"] = "RS256";
        key["kid"] = kid_override.empty() ? m_kid : kid_override;
        key["n"] = base64url_encode(modulus());
        key["e"] = base64url_encode(exponent());
        return key;
    }

    std::string sign_rs256(std::string const& data) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t length = 0;
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, m_key);
        EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<unsigned char const*>(data.data()), data.size());
        std::string signature(length, '\0');
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
            reinterpret_cast<unsigned char const*>(data.data()), data.size());
        signature.resize(length);
        return signature;
    }

    // header.payload.signature with an RS256 signature by this key.
    std::string token(Json const& header, Json const& claims) const
    {
        auto signed_part = encode_part(header) + "." + encode_part(claims);
        return signed_part + "." + base64url_encode(sign_rs256(signed_part));
    }

    Json header() const
    {
        Json h = Json::object();
        h["alg"] = "RS256";
        h["kid"] = m_kid;
        h["typ"] = "JWT";
        return h;
    }

    static std::string encode_part(Json const& value) { return base64url_encode(support::json::dump(value)); }

    static std::string hs256(std::string const& key, std::string const& data)
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(data.data()),
            data.size(), out, &length);
        return std::string(reinterpret_cast<char*>(out), length);
    }

private:
    std::string bn_param(char const* name) const
    {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(m_key, name, &bn);
        std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
        BN_free(bn);
        return out;
    }

    std::string m_kid;
    EVP_PKEY* m_key;
};

inline Json jwks_of(std::initializer_list<Json> keys)
{
    Json doc = Json::object();
    doc["keys"] = Json::array();
    for (auto const& k : keys)
        doc["keys"].push_back(k);
    return doc;
}

}
