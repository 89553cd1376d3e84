#pragma once
// The service's API origins that native code will act for (a deployment setting: the
// production, development and staging origins). Compared byte for byte: no trimming, no
// case folding, no trailing "/" tolerance.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::session_credentials {

class ApprovedOrigins {
public:
    ApprovedOrigins() = default;
    explicit ApprovedOrigins(std::vector<std::string> origins);
    ApprovedOrigins(std::initializer_list<std::string> origins);

    [[nodiscard]] bool contains(std::string_view origin) const;
    [[nodiscard]] std::vector<std::string> const& origins() const { return m_origins; }

private:
    std::vector<std::string> m_origins;
};

}
