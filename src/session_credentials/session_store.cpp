/*
 * Saves, deletes and reads session tokens in the platform keyring, one item per API origin. Both
 * operations hold the access lock from the first check to the end of the keyring call, and refuse
 * an unapproved origin before the keyring is touched. Keyring errors are mapped to
 * CredentialError, and failures are logged by code once the lock is released.
 */
#include "session_credentials/session_store.hpp"

#include "session_credentials/unicode_text.hpp"
#include "support/log.hpp"

#include <fmt/format.h>

namespace nuvra::session_credentials {

namespace {

CredentialError from_keyring(platform::KeyringError error)
{
    switch (error) {
    case platform::KeyringError::AccessDenied:
        return CredentialError::StorageAccessDenied;
    case platform::KeyringError::Corrupted:
        return CredentialError::StorageCorrupted;
    case platform::KeyringError::Unavailable:
        return CredentialError::StorageUnavailable;
    }
    return CredentialError::StorageUnavailable;
}

// The label keyring managers show; libsecret requires one. It never holds the token.
std::string item_label(std::string_view origin) { return fmt::format("Nuvra session ({})", origin); }

}

// Every caller shares this one lock, so stores built with it take turns at the keyring even when
// they are separate objects.
std::shared_ptr<AccessLock> process_access_lock()
{
    static auto const lock = std::make_shared<AccessLock>();
    return lock;
}

// Used both before writing and after reading, so load() applies the same rule as store().
bool validate_token(std::string_view token) { return is_non_blank_without_controls(token); }

void log_failure(CredentialError error)
{
    support::log::get("nuvra_desktop_lib::session_credentials")->warn("Native session storage failed: {}", code(error));
}

SessionStore::SessionStore(ApprovedOrigins origins, std::shared_ptr<platform::Keyring> keyring,
    std::shared_ptr<AccessLock> lock)
    : m_origins(std::move(origins))
    , m_keyring(std::move(keyring))
    , m_lock(std::move(lock))
{
}

std::expected<void, CredentialError> SessionStore::store(std::string_view origin, std::optional<std::string_view> token)
{
    // The results are nested: the outer one says whether the lock could be used, the inner one how
    // the operation went.
    auto result = m_lock->with([&](std::monostate&) -> std::expected<void, CredentialError> {
        // The token is checked before the origin, so a bad pair reports the token.
        if (token && !validate_token(*token))
            return std::unexpected(CredentialError::InvalidSessionToken);
        if (!m_origins.contains(origin))
            return std::unexpected(CredentialError::InvalidApiOrigin);
        // No token means remove. A token that is present but invalid was already refused above, so
        // it can't delete the saved one by accident.
        auto written = token ? m_keyring->write(kKeyringService, origin, item_label(origin), *token)
                             : m_keyring->remove(kKeyringService, origin);
        if (!written)
            return std::unexpected(from_keyring(written.error()));
        return {};
    });
    // A lock that can't be used is reported as unavailable storage.
    std::expected<void, CredentialError> outcome = result
        ? *result
        : std::expected<void, CredentialError>(std::unexpected(CredentialError::StorageUnavailable));
    if (!outcome)
        log_failure(outcome.error());
    return outcome;
}

std::expected<std::optional<std::string>, CredentialError> SessionStore::load(std::string_view origin)
{
    using Result = std::expected<std::optional<std::string>, CredentialError>;
    auto result = m_lock->with([&](std::monostate&) -> Result {
        if (!m_origins.contains(origin))
            return std::unexpected(CredentialError::InvalidApiOrigin);
        auto read = m_keyring->read(kKeyringService, origin);
        if (!read)
            return std::unexpected(from_keyring(read.error()));
        // No saved item is a success with an empty value, not an error.
        if (!*read)
            return std::optional<std::string> {};
        // Not UTF-8: the item is not what this program writes. Otherwise an unusable
        // value is reported as such and left in place for the front end to delete.
        if (!decode_utf8(**read))
            return std::unexpected(CredentialError::StorageCorrupted);
        // Valid UTF-8 that fails the token rule gets its own error, apart from corrupted storage.
        if (!validate_token(**read))
            return std::unexpected(CredentialError::InvalidSessionToken);
        return std::move(*read);
    });
    // Moves the token out of the lock's result instead of copying it.
    Result outcome = result ? std::move(*result) : Result(std::unexpected(CredentialError::StorageUnavailable));
    if (!outcome)
        log_failure(outcome.error());
    return outcome;
}

}
