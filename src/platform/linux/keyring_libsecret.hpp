#pragma once
// Keyring over the freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC) through
// libsecret. Items live in the default collection with the attributes `service` and
// `account`; the secret is stored as bytes with the content type text/plain. Reads,
// writes and removals look at the default collection only: an item with the same
// attributes in another collection is someone else's and never makes ours ambiguous.
//
// A locked collection is unlocked through the store's prompt, and the observer is told while
// that prompt is up. Every call has a time limit,
// so a prompt that nobody answers ends as AccessDenied (the locked-keyring error) instead
// of holding the caller (and the lock it holds) for ever; the call itself runs on its own
// thread and ends whenever the prompt does.

#include "platform/keyring.hpp"

#include <chrono>

namespace nuvra::platform::linux_keyring {

inline constexpr std::chrono::milliseconds kKeyringCallLimit { 60'000 };

class SecretServiceKeyring final : public Keyring {
public:
    explicit SecretServiceKeyring(std::chrono::milliseconds call_limit = kKeyringCallLimit)
        : m_call_limit(call_limit)
    {
    }

    std::expected<std::optional<std::string>, KeyringError> read(std::string_view service,
        std::string_view account) override;
    std::expected<void, KeyringError> write(std::string_view service, std::string_view account, std::string_view label,
        std::string_view secret) override;
    std::expected<void, KeyringError> remove(std::string_view service, std::string_view account) override;
    void observe_unlock_wait(UnlockWaitObserver observer) override { m_unlock_wait = std::move(observer); }

private:
    std::chrono::milliseconds m_call_limit;
    UnlockWaitObserver m_unlock_wait;
};

}
