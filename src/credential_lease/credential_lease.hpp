#pragma once
// The revocable holder of the service session token shared by a native upload
// configuration and every HTTP client built from it. Revocation is final and immediate:
// once revoke() returns, no caller can read the token and no work under with_active()
// starts. Work already running under with_active() finishes first.
//
// Copies share one cell; any thread may use any copy. Work run under with_active() holds
// the lease's lock, so it must be short, local (file operations only, no network), and
// must not call back into the same lease.

#include "support/guarded.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>

namespace nuvra::credential_lease {

inline constexpr char const* revoked_text = "Native delivery credentials have been revoked.";
inline constexpr char const* poisoned_text = "Native credential lease lock is poisoned.";

class CredentialLease {
public:
    // A new active lease; callers validate the token first.
    explicit CredentialLease(std::string token);

    // A fresh copy of the token; the lock is not held once it returns.
    [[nodiscard]] std::expected<std::string, std::string> token() const;

    // Drops the token for good. Never fails, also on a poisoned lock.
    void revoke() const;

    // True exactly when the lock is not poisoned and the token is present.
    [[nodiscard]] bool is_active() const;

    // Runs work() under the lease's lock if the lease is active, passing its result through
    // unchanged; otherwise the lease's error text without running it. work returns
    // std::expected<T, std::string>. Work that throws poisons the lease.
    template<typename Work>
    [[nodiscard]] auto with_active(Work&& work) const -> std::invoke_result_t<Work>
    {
        using Result = std::invoke_result_t<Work>;
        std::optional<Result> outcome;
        bool revoked = false;
        auto locked = m_cell->with([&](std::optional<std::string>& slot) {
            if (!slot) {
                revoked = true;
                return;
            }
            outcome.emplace(work());
        });
        if (!locked)
            return Result(std::unexpect, poisoned_text);
        if (revoked)
            return Result(std::unexpect, revoked_text);
        return std::move(*outcome);
    }

    // The same lease (both copies of one cell)?
    [[nodiscard]] bool same_lease(CredentialLease const& other) const { return m_cell == other.m_cell; }

private:
    using Cell = support::Guarded<std::optional<std::string>>;
    std::shared_ptr<Cell> m_cell;
};

}
