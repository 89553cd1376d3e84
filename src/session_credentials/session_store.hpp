#pragma once
// The session token of each approved API origin, kept in the user's keyring (service
// "app.mynuvra.desktop.session.v1", account = the origin exactly as given). Calls block:
// run them on the blocking pool. Every keyring access of the process holds one lock.

#include "platform/keyring.hpp"
#include "session_credentials/approved_origins.hpp"
#include "session_credentials/credential_error.hpp"
#include "support/guarded.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nuvra::session_credentials {

inline constexpr std::string_view kKeyringService = "app.mynuvra.desktop.session.v1";

// The process-wide lock around every keyring call. Once poisoned (an access ended
// abnormally), every later call answers storage_unavailable.
using AccessLock = support::Guarded<std::monostate>;
[[nodiscard]] std::shared_ptr<AccessLock> process_access_lock();

// Not empty after trimming Unicode white space, no control character anywhere.
[[nodiscard]] bool validate_token(std::string_view token);

class SessionStore {
public:
    SessionStore(ApprovedOrigins origins, std::shared_ptr<platform::Keyring> keyring,
        std::shared_ptr<AccessLock> lock = process_access_lock());

    // A token stores (create or replace); nullopt deletes (a missing item is success).
    [[nodiscard]] std::expected<void, CredentialError> store(std::string_view origin,
        std::optional<std::string_view> token);
    // The stored token, or nullopt when the origin has no item.
    [[nodiscard]] std::expected<std::optional<std::string>, CredentialError> load(std::string_view origin);

private:
    ApprovedOrigins m_origins;
    std::shared_ptr<platform::Keyring> m_keyring;
    std::shared_ptr<AccessLock> m_lock;
};

// Writes the one warning line of a failure (the code only).
void log_failure(CredentialError error);

}
