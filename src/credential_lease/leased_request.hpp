#pragma once
// The lease protocol around one service request, shared by both recording paths' upload
// clients: nothing is sent on a lease that is no longer active; a 401 revokes the lease
// when the request says so (service requests do, presigned storage requests do not); an
// answer that arrives after the lease was revoked by another thread is dropped. The lease's
// lock is taken only for the checks, never while the request runs.
//
// What differs between the paths is the error policy: its error type and texts.
//   struct Policy {
//       using Error = ...;
//       Error credentials(std::string lease_text) const;  // lease revoked or poisoned
//       Error network(std::string transport_text) const;  // the request did not complete
//       Error unauthenticated() const;                   // after a revoking 401
//   };

#include "credential_lease/credential_lease.hpp"
#include "support/http/transport.hpp"

#include <expected>
#include <string>

namespace nuvra::credential_lease {

inline std::expected<void, std::string> check_active(CredentialLease const& lease)
{
    return lease.with_active([]() -> std::expected<void, std::string> { return {}; });
}

template<typename Policy>
[[nodiscard]] auto send_under_lease(support::http::Transport& transport, CredentialLease const& lease, support::http::Request const& request,
    support::http::Limits const& limits, bool revoke_on_401, Policy const& policy) -> std::expected<support::http::Response, typename Policy::Error>
{
    if (auto active = check_active(lease); !active)
        return std::unexpected(policy.credentials(active.error()));
    auto response = transport.send(request, limits);
    if (!response)
        return std::unexpected(policy.network(response.error().message));
    if (revoke_on_401 && response->status == 401) {
        lease.revoke();
        return std::unexpected(policy.unauthenticated());
    }
    if (auto active = check_active(lease); !active)
        return std::unexpected(policy.credentials(active.error()));
    return std::move(*response);
}

}
