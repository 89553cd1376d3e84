#pragma once
// What a sign-in needs from the deployment: the desktop OAuth client, the provider's
// endpoints and the approved API origins.

#include "session_credentials/approved_origins.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace nuvra::google_oauth {

struct Endpoints {
    std::string issuer = "https://accounts.google.com";
    std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string token = "https://oauth2.googleapis.com/token";
    std::string jwks = "https://www.googleapis.com/oauth2/v3/certs";
};

struct Settings {
    session_credentials::ApprovedOrigins approved_origins;
    // The desktop client's identifier (ends in ".apps.googleusercontent.com").
    std::string client_id;
    // Issued with the desktop client. An installed application cannot keep it secret
    // (PKCE, state and nonce protect the flow); it comes from the build's environment,
    // is never committed, logged or shown, and is sent only in the token request body.
    std::string client_secret;
    Endpoints endpoints;
    std::chrono::milliseconds attempt_limit { std::chrono::seconds(180) };
    // Trusted roots for the provider's TLS (tests); the system's store when unset.
    std::optional<std::string> ca_file;
};

}
