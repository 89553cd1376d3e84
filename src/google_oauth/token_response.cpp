#include "google_oauth/token_response.hpp"

#include "support/json.hpp"

#include <algorithm>
#include <cctype>

namespace nuvra::google_oauth {

std::string media_type(std::string_view content_type)
{
    auto type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    std::string out(type);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_json_content_type(std::string_view content_type) { return media_type(content_type) == "application/json"; }

bool is_jwks_content_type(std::string_view content_type)
{
    auto type = media_type(content_type);
    return type == "application/json" || type == "application/jwk-set+json";
}

std::string_view provider_error_reason(std::string_view error, std::optional<std::string_view> description)
{
    if (error == "invalid_client")
        return "invalid_client";
    if (error == "invalid_grant")
        return "invalid_grant";
    if (error == "invalid_request")
        return description == "client_secret is missing." ? "client_secret_missing" : "invalid_request";
    if (error == "invalid_scope")
        return "invalid_scope";
    if (error == "unauthorized_client")
        return "unauthorized_client";
    if (error == "unsupported_grant_type")
        return "unsupported_grant_type";
    return "unrecognized_provider_error";
}

std::expected<std::optional<std::string>, std::string_view> read_token_answer(HttpAnswer const& answer)
{
    if (answer.status != 200) {
        // A redirect is a final answer here, never followed.
        if (answer.body.empty())
            return std::unexpected(std::string_view("unexpected_token_response"));
        auto json = support::json::parse(answer.body);
        if (!json || !json->is_object())
            return std::unexpected(std::string_view("invalid_token_response"));
        auto error = json->find("error");
        if (error == json->end() || !error->is_string())
            return std::unexpected(std::string_view("invalid_token_response"));
        std::optional<std::string> description;
        if (auto it = json->find("error_description"); it != json->end()) {
            if (it->is_string())
                description = it->get<std::string>();
            else if (!it->is_null())
                return std::unexpected(std::string_view("invalid_token_response"));
        }
        return std::unexpected(provider_error_reason(error->get<std::string>(), description));
    }
    if (!answer.content_type.empty() && !is_json_content_type(answer.content_type))
        return std::unexpected(std::string_view("unexpected_token_response"));
    auto json = support::json::parse(answer.body);
    if (!json || !json->is_object())
        return std::unexpected(std::string_view("invalid_token_response"));
    auto access = json->find("access_token");
    auto type = json->find("token_type");
    if (access == json->end() || !access->is_string() || type == json->end() || !type->is_string())
        return std::unexpected(std::string_view("invalid_token_response"));
    auto id = json->find("id_token");
    if (id == json->end() || id->is_null())
        return std::optional<std::string> {};
    if (!id->is_string())
        return std::unexpected(std::string_view("invalid_token_response"));
    return std::optional<std::string> { id->get<std::string>() };
}

}
