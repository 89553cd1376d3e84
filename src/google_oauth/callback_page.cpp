/*
 * Turns three texts from the front end into a complete HTTP answer holding a small static page.
 * from_json checks only that the members are present and are strings; is_valid applies the limits
 * on their content and has to be called separately. http_response wraps html, which escapes the
 * texts itself and so does not depend on is_valid having run.
 */
#include "google_oauth/callback_page.hpp"

#include "session_credentials/unicode_text.hpp"

#include <fmt/format.h>

namespace nuvra::google_oauth {

namespace {

// Passed to fmt as an argument, not as part of the format string, so its braces stay single. It is
// inline because the page's policy allows no other style source.
constexpr std::string_view kStyle
    = ":root{color-scheme:light dark;font-family:system-ui,sans-serif}"
      "*{box-sizing:border-box}"
      "body{margin:0;min-height:100vh;display:grid;place-items:center;padding:1.5rem;background:Canvas;color:CanvasText}"
      "main{width:100%;max-width:32rem;padding:clamp(1.5rem,5vw,3rem);"
      "border:1px solid color-mix(in srgb,CanvasText 15%,Canvas);border-radius:.625rem}"
      ".wordmark{margin:0 0 2rem;font-size:1.125rem;font-weight:700}"
      "h1{margin:0 0 1rem;font-size:1.875rem;line-height:1.2;letter-spacing:-.02em;overflow-wrap:anywhere}"
      ".message{margin:0;font-size:1rem;line-height:1.65}";

bool valid_text(std::string_view text, std::size_t max_bytes)
{
    // The limit counts bytes, not characters: an accented letter such as "é" takes two in UTF-8.
    // Oversized text is turned away before its content is scanned.
    return text.size() <= max_bytes && session_credentials::is_non_blank_without_controls(text);
}

}

namespace callback_page {

std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands of inserted entities are not escaped again. Going
    // byte by byte is fine for UTF-8, whose multi-byte sequences contain no ASCII bytes.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

}

bool CallbackPage::is_valid() const
{
    return (locale == "en" || locale == "fr") && valid_text(title, 256) && valid_text(message, 1024);
}

std::string CallbackPage::html() const
{
    auto title_html = callback_page::escape_html(title);
    // The bytes C2 B7 are a middle dot in UTF-8, matching the declared charset. The title goes in
    // twice, in the tab title and the heading, from one escaped copy.
    return fmt::format("<!doctype html>\n"
                       "<html lang=\"{}\">\n"
                       "<head>\n"
                       "<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<meta name=\"color-scheme\" content=\"light dark\">\n"
                       "<title>{} \xC2\xB7 Nuvra</title>\n"
                       "<style>{}</style>\n"
                       "</head>\n"
                       "<body>\n"
                       "<main>\n"
                       "<p class=\"wordmark\">Nuvra</p>\n"
                       "<h1>{}</h1>\n"
                       "<p class=\"message\">{}</p>\n"
                       "</main>\n"
                       "</body>\n"
                       "</html>\n",
        callback_page::escape_html(locale), title_html, kStyle, title_html, callback_page::escape_html(message));
}

std::string CallbackPage::http_response(std::string_view status_text) const
{
    // Built first because Content-Length needs its size; size() counts bytes, as the header
    // requires, even when the texts are not ASCII.
    auto body = html();
    // status_text is the code with its reason, such as "200 OK". The policy blocks everything but
    // inline style, so a script in the page would not run.
    return fmt::format("HTTP/1.1 {}\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n"
                       "Cache-Control: no-store\r\n"
                       "Referrer-Policy: no-referrer\r\n"
                       "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'\r\n"
                       "X-Content-Type-Options: nosniff\r\n"
                       "Connection: close\r\n"
                       "Content-Length: {}\r\n"
                       "\r\n"
                       "{}",
        status_text, body.size(), body);
}

std::expected<CallbackPage, std::string> CallbackPage::from_json(support::json::Json const& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct CallbackPage", support::json::type_name(value)));
    CallbackPage page;
    // Each name is paired with a pointer to its field in page, so one loop fills all three. The
    // first missing or mistyped member, in this order, gives the error; empty strings are accepted
    // here.
    for (auto [key, target] : { std::pair { "locale", &page.locale }, std::pair { "title", &page.title },
             std::pair { "message", &page.message } }) {
        auto it = value.find(key);
        if (it == value.end())
            return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", support::json::type_name(*it)));
        *target = it->get<std::string>();
    }
    return page;
}

}
