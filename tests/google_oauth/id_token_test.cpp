// The ID-token check against a key set, with keys made here: every refusal and the
// reason it is logged under.

#include "google_oauth/id_token.hpp"
#include "google_oauth/test_keys.hpp"

#include <gtest/gtest.h>

namespace nuvra::google_oauth {
namespace {

using testing::Json;
using testing::TestKey;

// Passed to the verifier as the current time, so the expiry cases do not depend on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr char const* kIssuer = "https://accounts.google.com";
constexpr char const* kClient = "1234-abc.apps.googleusercontent.com";
constexpr char const* kNonce = "nonce-nonce-nonce-nonc";

TestKey& signing_key()
{
    static TestKey key("key-1");
    return key;
}
TestKey& other_key()
{
    static TestKey key("key-2");
    return key;
}
// Under the 2048-bit minimum, so its tokens must be refused although they are properly signed.
TestKey& short_key()
{
    static TestKey key("short", 1024);
    return key;
}

// A set of claims that passes every check; the cases below start from it and usually change a
// single thing.
Json claims()
{
    Json c = Json::object();
    c["iss"] = kIssuer;
    c["aud"] = kClient;
    c["azp"] = kClient;
    c["sub"] = "1100";
    c["email"] = "someone@example.test";
    c["exp"] = kNow + 600;
    c["iat"] = kNow - 5;
    c["nonce"] = kNonce;
    return c;
}

// The short key is put in the set on purpose: parsing must still succeed, with that key left out.
Jwks keys()
{
    auto doc = testing::jwks_of({ signing_key().jwk(), other_key().jwk(), short_key().jwk() });
    auto parsed = Jwks::parse(support::json::dump(doc));
    EXPECT_TRUE(parsed.has_value());
    return std::move(*parsed);
}

// Verifies against one key set, parsed on the first call and shared by the tests.
std::expected<void, std::string_view> check(std::string const& token)
{
    static Jwks const set = keys();
    return verify_id_token(token, set, { kIssuer, kClient, kNonce, kNow });
}

// A null value removes the claim, so Json() stands for "missing". The token is signed after the
// change, which means that a refusal comes from the claim and not from a broken signature.
std::string with(std::string const& key, Json value)
{
    auto c = claims();
    if (value.is_null())
        c.erase(key);
    else
        c[key] = std::move(value);
    return signing_key().token(signing_key().header(), c);
}

// Does the same for a header field. The signature covers the altered header, so it stays
// mathematically right.
std::string with_header(std::string const& key, Json value)
{
    auto h = signing_key().header();
    if (value.is_null())
        h.erase(key);
    else
        h[key] = std::move(value);
    return signing_key().token(h, claims());
}

TEST(VerifyIdToken, AcceptsAGoodTokenInEitherAudienceForm)
{
    EXPECT_TRUE(check(signing_key().token(signing_key().header(), claims())).has_value());
    // The audience may also be a list, as long as this client is its one entry.
    EXPECT_TRUE(check(with("aud", Json::array({ kClient }))).has_value());
    EXPECT_TRUE(check(with("azp", Json())).has_value()) << "azp is optional";
    EXPECT_TRUE(check(other_key().token(other_key().header(), claims())).has_value()) << "key chosen by kid";
}

TEST(VerifyIdToken, RefusalsAndTheirReasons)
{
    auto good = signing_key().token(signing_key().header(), claims());
    // The last dot separates the signature from the part it signs; the first one, used further
    // down, separates the header from the rest.
    auto dot = good.rfind('.');
    auto signed_part = good.substr(0, dot);
    auto changed = claims();
    changed["email"] = "attacker@example.test";
    // Joined below with the signature of the original token, which no longer matches this payload.
    auto tampered_payload = TestKey::encode_part(signing_key().header()) + "." + TestKey::encode_part(changed);
    auto hs_header = signing_key().header();
    hs_header["alg"] = "HS256";
    // Signed below by HMAC with the public modulus as the secret, which a verifier that let the
    // header choose the algorithm might accept.
    auto hs_signed = TestKey::encode_part(hs_header) + "." + TestKey::encode_part(claims());
    auto none_header = signing_key().header();
    none_header["alg"] = "none";
    auto ps_header = signing_key().header();
    ps_header["alg"] = "PS256";
    auto wrong_key_header = signing_key().header();
    // Signed by the first key but naming the second. Both are in the set, so this shows that the
    // verifier uses the named key and does not try the others.
    wrong_key_header["kid"] = "key-2";
    auto short_token = short_key().token(short_key().header(), claims());

    struct Case {
        char const* name;
        std::string token;
        std::string_view reason;
    };
    // A token whose exp equals the current time has already expired: it is valid only while exp is
    // later. A list of audiences fails if it holds anyone besides this client. The shortened
    // signature loses its last four characters, that is three bytes, and is still made of valid
    // base64url characters. Anything wrong with the structure, header, key or signature is
    // reported as invalid_signature.
    Case const cases[] = {
        { "wrong nonce", with("nonce", "other-nonce"), "invalid_nonce" },
        { "no nonce", with("nonce", Json()), "invalid_nonce" },
        { "nonce of the wrong type", with("nonce", 5), "invalid_nonce" },
        { "expired", with("exp", kNow - 1), "expired" },
        { "expires now", with("exp", kNow), "expired" },
        { "no exp", with("exp", Json()), "expired" },
        { "exp as text", with("exp", std::to_string(kNow + 600)), "expired" },
        { "wrong issuer", with("iss", "https://accounts.google.com/"), "invalid_issuer" },
        { "no issuer", with("iss", Json()), "invalid_issuer" },
        { "foreign audience", with("aud", "other.apps.googleusercontent.com"), "invalid_audience" },
        { "extra audience", with("aud", Json::array({ kClient, "other" })), "invalid_audience" },
        { "empty audience list", with("aud", Json::array()), "invalid_audience" },
        { "no audience", with("aud", Json()), "invalid_audience" },
        { "foreign azp", with("azp", "other.apps.googleusercontent.com"), "invalid_audience" },
        { "alg none, no signature", TestKey::encode_part(none_header) + "." + TestKey::encode_part(claims()) + ".",
            "invalid_signature" },
        { "alg none with the RS256 signature", TestKey::encode_part(none_header) + good.substr(good.find('.')),
            "invalid_signature" },
        { "HS256 keyed with the modulus",
            hs_signed + "." + base64url_encode(TestKey::hs256(signing_key().modulus(), hs_signed)), "invalid_signature" },
        { "PS256", signing_key().token(ps_header, claims()), "invalid_signature" },
        { "no kid", with_header("kid", Json()), "invalid_signature" },
        { "unknown kid", with_header("kid", "key-9"), "invalid_signature" },
        { "kid of another key", signing_key().token(wrong_key_header, claims()), "invalid_signature" },
        { "crit header", with_header("crit", Json::array({ "exp" })), "invalid_signature" },
        { "key under 2048 bits", short_token, "invalid_signature" },
        { "payload changed after signing", tampered_payload + good.substr(dot), "invalid_signature" },
        { "signature cut short", signed_part + "." + good.substr(dot + 1, good.size() - dot - 5), "invalid_signature" },
        { "signature padded", good + "==", "invalid_signature" },
        { "two parts", signed_part, "invalid_signature" },
        { "four parts", good + ".x", "invalid_signature" },
        { "header not base64url", "*" + good.substr(good.find('.')), "invalid_signature" },
        { "empty", "", "invalid_signature" },
    };
    for (auto const& c : cases) {
        auto result = check(c.token);
        // Must stop the test here, because error() may not be read from a result that holds a
        // value.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.reason) << c.name;
    }
}

TEST(Jwks, KeepsOnlyUsableSigningKeys)
{
    // The same usable key under another kid, so only the changed field can be why it is dropped.
    auto encryption = other_key().jwk("enc");
    encryption["use"] = "enc";
    auto wrong_alg = other_key().jwk("rs512");
    wrong_alg["alg"] = "RS512";
    Json ec = Json::object();
    ec["kty"] = "EC";
    ec["kid"] = "ec";
    // Each unusable entry has its own kid, so the lookups show which were left out. They are
    // skipped without failing the whole set.
    auto doc = testing::jwks_of({ signing_key().jwk(), encryption, wrong_alg, ec, short_key().jwk() });
    auto parsed = Jwks::parse(support::json::dump(doc));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_NE(parsed->find("key-1"), nullptr);
    EXPECT_EQ(parsed->find("enc"), nullptr);
    EXPECT_EQ(parsed->find("rs512"), nullptr);
    EXPECT_EQ(parsed->find("ec"), nullptr);
    EXPECT_EQ(parsed->find("short"), nullptr);
}

TEST(Jwks, AKidClaimedTwiceSelectsNothing)
{
    // Two different keys under one kid: picking either would be a guess, so neither is found.
    auto doc = testing::jwks_of({ signing_key().jwk(), other_key().jwk("key-1") });
    auto parsed = Jwks::parse(support::json::dump(doc));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->find("key-1"), nullptr);
}

TEST(Jwks, MalformedSetsAreRefused)
{
    auto broken_n = signing_key().jwk();
    // Padding is not allowed in base64url here. Unlike a key of another type, a signing key with a
    // broken modulus makes the whole set fail.
    broken_n["n"] = "abc=";
    // The last text repeats the "keys" member: duplicate names are refused, not settled by taking
    // the first or last.
    char const* texts[] = { "", "[]", "{}", R"({"keys":{}})", R"({"keys":[1]})", R"({"keys":[],"keys":[]})" };
    for (auto const* text : texts)
        EXPECT_FALSE(Jwks::parse(text).has_value()) << text;
    EXPECT_FALSE(Jwks::parse(support::json::dump(testing::jwks_of({ broken_n }))).has_value());
}

}
}
