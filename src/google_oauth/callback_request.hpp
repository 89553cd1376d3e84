#pragma once
// Decides what one request on the loopback listener is: the provider's redirect with a
// code, the provider's redirect with an error (the user declined), or anything else,
// which is refused and never ends the sign-in.

#include <string>
#include <string_view>

namespace nuvra::google_oauth {

inline constexpr std::string_view kCallbackPath = "/oauth/google/callback";
inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxCodeBytes = 4096;

struct CallbackResult {
    enum class Kind { Code,
        Denied,
        Refused };
    Kind kind { Kind::Refused };
    std::string code;  // for Kind::Code
    std::string error; // for Kind::Denied: the provider's `error` value, as sent

    static CallbackResult refused() { return {}; }
};

// `head` is everything read from the connection; `listener_address` is "127.0.0.1:PORT".
[[nodiscard]] CallbackResult parse_callback(std::string_view head, std::string_view listener_address,
    std::string_view expected_state);
// `query` is the part of the request target after "?".
[[nodiscard]] CallbackResult parse_callback_query(std::string_view query, std::string_view expected_state);

// Equality whose time does not depend on where the values differ (compares digests).
[[nodiscard]] bool digests_equal(std::string_view a, std::string_view b);

}
