/*
 * Converts between raw bytes and the two text forms of the sign-in flow, unpadded base64url and
 * URL-encoded form fields. The base64url functions regroup 8-bit bytes as 6-bit characters and
 * back, and the decoder gives up with nullopt on malformed text, whereas form decoding accepts
 * whatever it is given. The form functions only split or join pairs and leave the escaping of keys
 * and values to per-component helpers. Calls share nothing but constant tables.
 */
#include "google_oauth/encoding.hpp"

#include <array>
#include <cstdint>

namespace nuvra::google_oauth {

namespace {

// The index is the 6-bit value; sextet() is the inverse and has to change together with this
// table.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// Takes both letter cases, so "%2f" and "%2F" decode alike; -1 means the character is no hex
// digit.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string form_component(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Without unsigned char, a byte above 0x7F could be negative and c >> 4 would index
        // outside kHex. Byte 0xE9 becomes "%E9".
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string form_decode_component(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            // Both digits must lie inside the text, so a trailing "%4" stays literal. "%41" gives
            // 4 * 16 + 1 = 65, which is "A".
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}

std::string base64url_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One leftover byte (8 bits) needs two characters and two bytes (16 bits) need three. The
    // unused low bits are zero, as base64url_decode requires.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text)
{
    // A single character left over after groups of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = sextet(c);
        if (v < 0)
            return std::nullopt;
        // Old bits may shift off the top, because only the lowest `bits` bits are still pending.
        // "QUI" is 16, 20, 8: it yields "A" after the second character, "B" after the third, and
        // leaves two zero bits.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero: "QQ" and "QR" may not both decode to "A".
    if (bits > 0 && (buffer & ((1U << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::string form_encode(FormFields const& fields)
{
    std::string out;
    for (auto const& [key, value] : fields) {
        // Even an empty pair appends "=", so `out` is empty only before the first pair.
        if (!out.empty())
            out.push_back('&');
        out += form_component(key);
        out.push_back('=');
        out += form_component(value);
    }
    return out;
}

FormFields form_decode(std::string_view text)
{
    FormFields out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto segment = text.substr(0, amp);
        // Advancing before the empty check keeps the loop moving past "&&".
        text = amp == std::string_view::npos ? std::string_view {} : text.substr(amp + 1);
        if (segment.empty())
            continue;
        // Splits at the first "=" and before decoding: "a=b=c" gives "b=c" as the value, and an
        // encoded "%26" or "%3D" never acts as a separator. Without "=", the value is empty.
        auto eq = segment.find('=');
        auto key = segment.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view {} : segment.substr(eq + 1);
        out.emplace_back(form_decode_component(key), form_decode_component(value));
    }
    return out;
}

}
