#pragma once
// The page the browser shows after the redirect to the loopback listener. Its texts come
// from the front end (localised there); the page loads nothing and runs nothing.

#include "support/json.hpp"
#include "support/wire.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace nuvra::google_oauth {

struct CallbackPage {
    std::string locale;  // "en" or "fr"
    std::string title;   // at most 256 bytes
    std::string message; // at most 1024 bytes

    // Locale "en" or "fr"; title and message not blank, within their sizes, free of
    // control characters.
    [[nodiscard]] bool is_valid() const;
    // The whole HTTP answer: status line, the fixed headers, the page.
    [[nodiscard]] std::string http_response(std::string_view status_text) const;
    [[nodiscard]] std::string html() const;

    // Reads the `callbackPage` argument (members locale, title, message; others ignored).
    [[nodiscard]] static std::expected<CallbackPage, std::string> from_json(support::json::Json const& value);
};

// Its JSON as the page sends it (read by from_json, which gives its own errors).
constexpr auto wire_shape(std::type_identity<CallbackPage>)
{
    using S = CallbackPage;
    using namespace support::wire;
    return shape<S>("GoogleCallbackPage", member("locale", &S::locale), member("title", &S::title), member("message", &S::message));
}

namespace callback_page {

// & < > " ' become entities, in that order.
[[nodiscard]] std::string escape_html(std::string_view text);

}

}
