/*
 * Keeps the token in a lock-guarded optional shared by all copies, where an empty slot means
 * revoked. Reads go through with(), which gives no value on a poisoned lock, while revoke()
 * ignores poison so it can still clear the slot.
 */
#include "credential_lease/credential_lease.hpp"

namespace nuvra::credential_lease {

namespace {

// Overwrites the token's bytes before the string lets go of them, so a revoked token does
// not linger in freed memory.
void wipe(std::string& secret)
{
    // volatile stops the compiler from dropping these writes as dead stores.
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        bytes[i] = 0;
    secret.clear();
    secret.shrink_to_fit();
}

}

CredentialLease::CredentialLease(std::string token)
    : m_cell(std::make_shared<Cell>(std::in_place, std::move(token)))
{
}

std::expected<std::string, std::string> CredentialLease::token() const
{
    auto copy = m_cell->with([](std::optional<std::string>& slot) -> std::optional<std::string> { return slot; });
    if (!copy)
        return std::unexpected(std::string(poisoned_text));
    // The outer optional is empty for a poisoned lock, the inner one for a revoked token.
    if (!*copy)
        return std::unexpected(std::string(revoked_text));
    return std::move(**copy);
}

void CredentialLease::revoke() const
{
    m_cell->with_ignoring_poison([](std::optional<std::string>& slot) {
        if (slot)
            wipe(*slot);
        slot.reset();
    });
}

bool CredentialLease::is_active() const
{
    auto present = m_cell->with([](std::optional<std::string>& slot) { return slot.has_value(); });
    return present.value_or(false);
}

}
