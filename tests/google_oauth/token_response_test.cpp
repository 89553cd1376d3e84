#include "google_oauth/token_response.hpp"

#include <gtest/gtest.h>

namespace nuvra::google_oauth {
namespace {

TEST(TokenResponse, ReasonsForEveryAnswer)
{
    struct Case {
        char const* name;
        HttpAnswer answer;
        std::string_view reason; // empty: success
    };
    std::string const ok_body = R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"id_token":"a.b.c"})";
    Case const cases[] = {
        { "success", { 200, "application/json; charset=utf-8", ok_body }, "" },
        { "success without content type", { 200, "", ok_body }, "" },
        { "invalid_client", { 401, "application/json", R"({"error":"invalid_client"})" }, "invalid_client" },
        { "invalid_grant", { 400, "application/json", R"({"error":"invalid_grant","error_description":"Bad"})" },
            "invalid_grant" },
        { "secret missing",
            { 400, "application/json", R"({"error":"invalid_request","error_description":"client_secret is missing."})" },
            "client_secret_missing" },
        { "other invalid_request",
            { 400, "application/json", R"({"error":"invalid_request","error_description":"client_secret is missing"})" },
            "invalid_request" },
        { "invalid_scope", { 400, "application/json", R"({"error":"invalid_scope"})" }, "invalid_scope" },
        { "unauthorized_client", { 400, "application/json", R"({"error":"unauthorized_client"})" },
            "unauthorized_client" },
        { "unsupported_grant_type", { 400, "application/json", R"({"error":"unsupported_grant_type"})" },
            "unsupported_grant_type" },
        { "unknown provider code", { 400, "application/json", R"({"error":"slow_down"})" },
            "unrecognized_provider_error" },
        { "redirect, empty body", { 302, "", "" }, "unexpected_token_response" },
        { "redirect with a page", { 302, "text/html", "<a href=x>moved</a>" }, "invalid_token_response" },
        { "server error page", { 500, "text/html", "<h1>oops</h1>" }, "invalid_token_response" },
        { "error without a code", { 400, "application/json", R"({"message":"no"})" }, "invalid_token_response" },
        { "200 as HTML", { 200, "text/html", ok_body }, "unexpected_token_response" },
        { "200 not JSON", { 200, "application/json", "{" }, "invalid_token_response" },
        { "200 without access_token", { 200, "application/json", R"({"token_type":"Bearer","id_token":"x"})" },
            "invalid_token_response" },
        { "id_token not text", { 200, "application/json", R"({"access_token":"a","token_type":"Bearer","id_token":1})" },
            "invalid_token_response" },
        { "duplicate key", { 200, "application/json", R"({"access_token":"a","token_type":"B","id_token":"x","id_token":"y"})" },
            "invalid_token_response" },
    };
    for (auto const& c : cases) {
        auto result = read_token_answer(c.answer);
        if (c.reason.empty()) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(result->value_or(""), "a.b.c") << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.reason) << c.name;
        }
    }
}

TEST(TokenResponse, NoIdTokenIsNotAParseError)
{
    auto result = read_token_answer({ 200, "application/json", R"({"access_token":"a","token_type":"Bearer"})" });
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

}
}
