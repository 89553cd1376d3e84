#pragma once
// An in-memory Keyring for tests: counts calls and can be told to fail.

#include "platform/keyring.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace nuvra::platform {

class MemoryKeyring final : public Keyring {
public:
    std::expected<std::optional<std::string>, KeyringError> read(std::string_view service,
        std::string_view account) override;
    std::expected<void, KeyringError> write(std::string_view service, std::string_view account, std::string_view label,
        std::string_view secret) override;
    std::expected<void, KeyringError> remove(std::string_view service, std::string_view account) override;

    // Every later call fails with this error (nullopt: calls work again).
    void fail_with(std::optional<KeyringError> error);
    // Puts a secret in place without counting a call (what another program might have written).
    void seed(std::string service, std::string account, std::string secret);
    [[nodiscard]] std::size_t calls() const;
    [[nodiscard]] std::optional<std::string> secret(std::string const& service, std::string const& account) const;
    [[nodiscard]] std::optional<std::string> label(std::string const& service, std::string const& account) const;

private:
    struct Item {
        std::string label;
        std::string secret;
    };
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Item> m_items;
    std::optional<KeyringError> m_failure;
    std::size_t m_calls { 0 };
};

}
