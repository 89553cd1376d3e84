#include "session_credentials/approved_origins.hpp"

#include <algorithm>

namespace nuvra::session_credentials {

ApprovedOrigins::ApprovedOrigins(std::vector<std::string> origins)
    : m_origins(std::move(origins))
{
}

ApprovedOrigins::ApprovedOrigins(std::initializer_list<std::string> origins)
    : m_origins(origins)
{
}

bool ApprovedOrigins::contains(std::string_view origin) const
{
    // An empty entry (an unset setting) must never approve the empty origin.
    if (origin.empty())
        return false;
    return std::ranges::any_of(m_origins, [&](std::string const& approved) { return approved == origin; });
}

}
