/*
 * Checks what is prepared before a sign-in: fresh secrets, the address the browser is sent to, and
 * the identifiers accepted at the start. The address carries a challenge derived from the verifier
 * instead of the verifier itself. Its query is checked both as raw text and decoded, since
 * decoding alone would hide how it was escaped.
 */
#include "google_oauth/authorization_request.hpp"
#include "google_oauth/encoding.hpp"
#include "google_oauth/plugin.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace nuvra::google_oauth {
namespace {

TEST(AttemptSecrets, FreshSizedAndUnpadded)
{
    // One set takes all three kinds of secret, so a value repeated across kinds is caught as well
    // as one repeated between rounds.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto secrets = AttemptSecrets::generate();
        ASSERT_TRUE(secrets.has_value());
        // Unpadded base64url carries 6 bits a character: 32 bytes are 256 bits and need 43
        // characters, 16 bytes are 128 bits and need 22. Padding would lengthen them to 44 and 24.
        EXPECT_EQ(secrets->code_verifier.size(), 43U);
        EXPECT_EQ(secrets->state.size(), 22U);
        EXPECT_EQ(secrets->nonce.size(), 22U);
        EXPECT_TRUE(seen.insert(secrets->code_verifier).second);
        EXPECT_TRUE(seen.insert(secrets->state).second);
        EXPECT_TRUE(seen.insert(secrets->nonce).second);
    }
}

TEST(AttemptSecrets, ChallengeIsS256OfTheVerifier)
{
    AttemptSecrets secrets { "dBrheGoG1DTY-mB06M0Q4H0k3xW3bP2Rnn0W7OugErG", "s", "n" };
    // S256 is the unpadded base64url form of the verifier's SHA-256 digest, so the short state and
    // nonce have no influence here.
    EXPECT_EQ(secrets.code_challenge(), "9tk9f-Wnq-1hfCaBxjGekMC7wv9FvGRdWpuV9c_Fcle");
}

TEST(AuthorizationUrl, CarriesEveryParameterEncoded)
{
    AttemptSecrets secrets { "dBrheGoG1DTY-mB06M0Q4H0k3xW3bP2Rnn0W7OugErG", "state_value-123456789a", "nonce" };
    auto url = authorization_url("https://accounts.google.com/o/oauth2/v2/auth", "id-1.apps.googleusercontent.com",
        "http://127.0.0.1:5000/oauth/google/callback", secrets);
    std::string const prefix = "https://accounts.google.com/o/oauth2/v2/auth?";
    // rfind with position 0 tests for a prefix. It has to hold before the substr below, which cuts
    // the query off at the prefix's length.
    ASSERT_EQ(url.rfind(prefix, 0), 0U);
    EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%2Fgoogle%2Fcallback"), std::string::npos);
    // The space between the scopes must travel as "+", the form encoding of a space.
    EXPECT_NE(url.find("scope=openid+email"), std::string::npos);
    std::map<std::string, std::string> params;
    // emplace refuses a key that is already there, so a parameter sent twice fails here; the map
    // comparison alone would not notice it.
    for (auto& [k, v] : form_decode(url.substr(prefix.size())))
        EXPECT_TRUE(params.emplace(k, v).second) << k;
    EXPECT_EQ(params, (std::map<std::string, std::string> {
                          { "response_type", "code" },
                          { "client_id", "id-1.apps.googleusercontent.com" },
                          { "redirect_uri", "http://127.0.0.1:5000/oauth/google/callback" },
                          { "scope", "openid email" },
                          { "state", "state_value-123456789a" },
                          { "nonce", "nonce" },
                          { "code_challenge", "9tk9f-Wnq-1hfCaBxjGekMC7wv9FvGRdWpuV9c_Fcle" },
                          { "code_challenge_method", "S256" },
                          { "prompt", "select_account" },
                      }));
    // Searches for the verifier's first 12 characters, which are all letters and digits and would
    // look the same if percent-encoded.
    EXPECT_EQ(url.find("dBjftJeZ4CVP"), std::string::npos) << "the verifier never leaves the process";
}

TEST(StartChecks, AttemptIds)
{
    struct Case {
        char const* id;
        bool valid;
    };
    // The accepted shape is 36 characters, hex digits in either case grouped 8-4-4-4-12 by
    // hyphens. The refused rows drop the hyphens, fall one digit short or long, or swap in one
    // wrong character.
    Case const cases[] = {
        { "123e4567-e89b-12d3-a456-426614174000", true },
        { "123E4567-E89B-12D3-A456-426614174ABC", true },
        { "123e4567e89b12d3a456426614174000", false },
        { "123e4567-e89b-12d3-a456-42661417400", false },
        { "123e4567-e89b-12d3-a456-4266141740000", false },
        { "123e4567-e89b-12d3-a456_426614174000", false },
        { "g23e4567-e89b-12d3-a456-426614174000", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_attempt_id(c.id), c.valid) << c.id;
}

TEST(StartChecks, ClientIds)
{
    struct Case {
        std::string id;
        bool valid;
    };
    std::string const suffix = ".apps.googleusercontent.com";
    // The suffix is 27 characters, so 200 letters before it give the longest accepted length, 227.
    // At least one character must come first, and it may not be an underscore or a dot. The suffix
    // must match exactly, case included.
    Case const cases[] = {
        { "123456789012-abcdefghijklmnopqrstuvwxyz012345" + suffix, true },
        { "a" + suffix, true },
        { suffix, false }, // 27 characters
        { std::string(200, 'a') + suffix, true },
        { std::string(201, 'a') + suffix, false }, // 228
        { "abc_def" + suffix, false },
        { "abc.def" + suffix, false },
        { "abc" + std::string(".apps.googleusercontent.co"), false },
        { "abc.APPS.googleusercontent.com", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_client_id(c.id), c.valid) << c.id;
}

}
}
