#pragma once
// The error value of the "session-store" commands: a stable code and its fixed message,
// sent to the page as {"code", "message"} in that order.

#include "support/json.hpp"

#include <string_view>

namespace nuvra::session_credentials {

enum class CredentialError {
    InvalidApiOrigin,
    InvalidSessionToken,
    StorageCorrupted,
    StorageAccessDenied,
    StorageUnavailable,
};

[[nodiscard]] std::string_view code(CredentialError error);
[[nodiscard]] std::string_view message(CredentialError error);
[[nodiscard]] support::json::Json to_json(CredentialError error);

}
