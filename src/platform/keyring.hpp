#pragma once
// The user's secret store: one secret per (service, account) pair in the default store.
// Calls block (they may wait on D-Bus or an unlock prompt): run them on the blocking pool.
// Implementations are not required to be thread-safe; callers serialise access.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::platform {

enum class KeyringError {
    AccessDenied, // locked, prompt dismissed, refused by policy
    Corrupted,    // the store answered with data it should not hold
    Unavailable,  // no store, no bus, ambiguous item, anything else
};

[[nodiscard]] std::string_view to_string(KeyringError error);

class Keyring {
public:
    virtual ~Keyring() = default;

    // The secret's bytes exactly as stored (not checked for UTF-8), or nullopt when no
    // item exists. A locked item is AccessDenied, never "no item".
    [[nodiscard]] virtual std::expected<std::optional<std::string>, KeyringError> read(std::string_view service,
        std::string_view account)
        = 0;
    // Creates the item or replaces its secret. `label` is what keyring managers show.
    [[nodiscard]] virtual std::expected<void, KeyringError> write(std::string_view service, std::string_view account,
        std::string_view label, std::string_view secret)
        = 0;
    // Removes the item; a missing item is success.
    [[nodiscard]] virtual std::expected<void, KeyringError> remove(std::string_view service, std::string_view account)
        = 0;
};

// The platform's store (the Secret Service on Linux).
[[nodiscard]] std::unique_ptr<Keyring> make_system_keyring();

}
