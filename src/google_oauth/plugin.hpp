#pragma once
// The "google-oauth" command namespace: google_oauth_start, google_oauth_wait and
// google_oauth_cancel, one attempt at a time, errors as bare codes. Its event hook cancels
// the attempt when the application exits or the window "main" is destroyed.

#include "google_oauth/authorize.hpp"
#include "google_oauth/settings.hpp"
#include "host/host_command.hpp"
#include "host/plugin.hpp"

#include <expected>
#include <functional>
#include <string>

namespace nuvra::google_oauth {

inline constexpr std::string_view kNamespace = "google-oauth";
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";

struct Services {
    // Opens a URL in the default browser and returns without waiting for it. Called on the
    // main thread (GIO's launcher wants it there); the attempt waits for its answer.
    std::function<std::expected<void, std::string>(std::string const& url)> open_url;
    // Un-minimises, shows and focuses the window "main"; called on the main thread.
    std::function<std::expected<void, std::string>()> focus_main_window;
    // Tests only: another HTTP client, clock or listener limits.
    std::function<std::expected<std::unique_ptr<TokenEndpointClient>, std::string>()> make_client;
    std::function<std::int64_t()> unix_now;
    ListenerLimits listener_limits;
};

// The namespace's commands as its table declares them, for the page's map.
[[nodiscard]] std::span<host::HostCommandDecl const> command_declarations();

// The start checks, exposed for tests.
[[nodiscard]] bool is_valid_attempt_id(std::string_view id);
[[nodiscard]] bool is_valid_client_id(std::string_view id);

[[nodiscard]] std::expected<host::Plugin, std::string> init(Settings settings, Services services);

}
