/*
 * Keeps secrets in a map keyed by (service, account), behind one mutex that each method holds
 * throughout. Reads, writes and removals count the call, then return the configured failure if one
 * is set, and only then touch the map. Seeding and the inspection getters skip both steps.
 */
#include "platform/keyring_memory.hpp"

namespace nuvra::platform {

std::expected<std::optional<std::string>, KeyringError> MemoryKeyring::read(std::string_view service,
    std::string_view account)
{
    std::lock_guard lock(m_mutex);
    ++m_calls;
    if (m_failure)
        return std::unexpected(*m_failure);
    auto it = m_items.find({ std::string(service), std::string(account) });
    if (it == m_items.end())
        return std::optional<std::string> {};
    // Copied under the lock, so a later write cannot change the result.
    return std::optional<std::string> { it->second.secret };
}

std::expected<void, KeyringError> MemoryKeyring::write(std::string_view service, std::string_view account,
    std::string_view label, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    ++m_calls;
    // A failing write leaves the old secret and label untouched.
    if (m_failure)
        return std::unexpected(*m_failure);
    m_items[{ std::string(service), std::string(account) }] = Item { std::string(label), std::string(secret) };
    return {};
}

std::expected<void, KeyringError> MemoryKeyring::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    ++m_calls;
    if (m_failure)
        return std::unexpected(*m_failure);
    // Erasing by key ignores an absent pair, so no lookup is needed.
    m_items.erase({ std::string(service), std::string(account) });
    return {};
}

void MemoryKeyring::fail_with(std::optional<KeyringError> error)
{
    std::lock_guard lock(m_mutex);
    m_failure = error;
}

void MemoryKeyring::seed(std::string service, std::string account, std::string secret)
{
    std::lock_guard lock(m_mutex);
    // Overwrites any existing item, its label included, even while a failure is set.
    m_items[{ std::move(service), std::move(account) }] = Item { "seeded", std::move(secret) };
}

std::size_t MemoryKeyring::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::optional<std::string> MemoryKeyring::secret(std::string const& service, std::string const& account) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_items.find({ service, account });
    // An empty stored secret comes back as an empty string, not nullopt.
    if (it == m_items.end())
        return std::nullopt;
    return it->second.secret;
}

std::optional<std::string> MemoryKeyring::label(std::string const& service, std::string const& account) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_items.find({ service, account });
    if (it == m_items.end())
        return std::nullopt;
    return it->second.label;
}

}
