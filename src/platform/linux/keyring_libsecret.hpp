#pragma once
// Keyring over the freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC) through
// libsecret. Items live in the default collection with the attributes `service` and
// `account`; the secret is stored as bytes with the content type text/plain.

#include "platform/keyring.hpp"

namespace nuvra::platform::linux_keyring {

class SecretServiceKeyring final : public Keyring {
public:
    std::expected<std::optional<std::string>, KeyringError> read(std::string_view service,
        std::string_view account) override;
    std::expected<void, KeyringError> write(std::string_view service, std::string_view account, std::string_view label,
        std::string_view secret) override;
    std::expected<void, KeyringError> remove(std::string_view service, std::string_view account) override;
};

}
