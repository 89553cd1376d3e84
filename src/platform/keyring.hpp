#pragma once
// The user's secret store: one secret per (service, account) pair in the default store.
// Calls block (they may wait on D-Bus or an unlock prompt): run them on the blocking pool.
// Implementations are not required to be thread-safe; callers serialise access.

#include <expected>
#include <functional>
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

// Told `true` when a call starts waiting for the store to be unlocked (the desktop shows its
// unlock prompt) and `false` when that wait ends, however it ends. Called on the thread of the
// call; it must not call back into the keyring.
using UnlockWaitObserver = std::function<void(bool waiting)>;

class Keyring {
public:
    virtual ~Keyring() = default;

    // Set once, before the first call. A store that never prompts never calls it.
    virtual void observe_unlock_wait(UnlockWaitObserver observer) { (void)observer; }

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
