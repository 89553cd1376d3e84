/*
 * Answers page requests from a table of Brotli-compressed assets. serve_app_request() cuts and
 * normalises the path, then tries a few keys in turn; for each, AssetTable hashes the key, probes
 * its slots for a record and decompresses that record's range of the blob. The body that answers
 * is typed by its key's extension, or by its bytes when the extension is unknown, and HTML also
 * gets a content security policy built from the table's script hashes. The table's data is only
 * read here.
 */
#include "host/assets.hpp"

#include "support/percent.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace nuvra::host {

namespace {

// Must match tools/assets/lib/asset_table.mjs.
std::uint32_t fnv1a(std::string_view key)
{
    std::uint32_t h = 0x811c9dc5u;
    // Bytes are taken as unsigned, so those above 0x7F hash the same whether or not plain char is
    // signed. The product wraps at 32 bits, and an empty key returns the starting value.
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

constexpr std::size_t staging_size = 4096;

// Gives the asset only when the stream ends cleanly, nothing follows it and the output is exactly
// expected_size bytes. An empty stream gives nullopt even for an expected size of 0, since a
// Brotli stream has at least one byte.
std::optional<std::vector<std::uint8_t>> decompress(std::span<unsigned char const> stream, std::size_t expected_size)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(std::max(stream.size(), expected_size));
    std::array<std::uint8_t, staging_size> input {};
    std::array<std::uint8_t, staging_size> output {};
    std::size_t consumed = 0;
    std::size_t avail_in = 0;
    std::uint8_t const* next_in = input.data();
    for (;;) {
        // Refill only once the decoder has used the whole chunk: next_in still points into this
        // buffer, so an earlier copy would overwrite unread bytes. A stream of 10000 bytes goes in
        // as 4096, 4096 and 1808.
        if (avail_in == 0 && consumed < stream.size()) {
            auto chunk = std::min(staging_size, stream.size() - consumed);
            std::memcpy(input.data(), stream.data() + consumed, chunk);
            consumed += chunk;
            avail_in = chunk;
            next_in = input.data();
        }
        std::size_t avail_out = output.size();
        std::uint8_t* next_out = output.data();
        auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // next_out now points just past the last byte written, so only what this round produced is
        // appended; the buffer is reused from its start next round.
        out.insert(out.end(), output.data(), next_out);
        // Checked every round, so a stream that expands too far is dropped after at most one
        // staging buffer of excess.
        if (out.size() > expected_size)
            return std::nullopt;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the table is not what was built.
            if (avail_in != 0 || consumed != stream.size() || out.size() != expected_size)
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (consumed == stream.size())
                return std::nullopt; // truncated
            break;
        // The output buffer was full. The next round offers it empty again and keeps any input
        // still unread.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

// Decodes UTF-8, putting U+FFFD for each maximal invalid subpart (the WHATWG decoder's
// rule), so "%C3%28" gives "\uFFFD(" and a lone "%FF" gives one "\uFFFD".
std::string utf8_lossy(std::string_view bytes)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto const n = bytes.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int needed = 0;
        // These bounds apply to the second byte alone, where UTF-8 is stricter after some lead
        // bytes: E0 and F0 raise the lower bound to shut out overlong forms, ED lowers the upper
        // one to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            if (b == 0xE0)
                lower = 0xA0;
            if (b == 0xED)
                upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            if (b == 0xF0)
                lower = 0x90;
            if (b == 0xF4)
                upper = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up cannot start a character,
            // so it is replaced on its own.
            out += replacement;
            ++i;
            continue;
        }
        // j stops at the first byte that does not fit, or at the end of the text. For E2 82 41 it
        // stops at 41, so the two bytes before it become one replacement and "A" is then read
        // normally.
        std::size_t j = i + 1;
        bool valid = true;
        for (int k = 0; k < needed; ++k, ++j) {
            if (j >= n) {
                valid = false;
                break;
            }
            auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lower || c > upper) {
                valid = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
        }
        if (valid)
            out.append(bytes.substr(i, j - i));
        else
            out += replacement;
        i = j; // the byte that broke the sequence starts the next one
    }
    return out;
}

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

// Extensions are in lower case because the lookup folds the requested one before comparing; an
// entry with capitals would not match.
constexpr std::array media_types {
    MediaType { "html", "text/html" },
    MediaType { "htm", "text/html" },
    MediaType { "js", "text/javascript" },
    MediaType { "mjs", "text/javascript" },
    MediaType { "css", "text/css" },
    MediaType { "json", "application/json" },
    MediaType { "map", "application/json" },
    MediaType { "webmanifest", "application/manifest+json" },
    MediaType { "txt", "text/plain" },
    MediaType { "xml", "application/xml" },
    MediaType { "svg", "image/svg+xml" },
    MediaType { "png", "image/png" },
    MediaType { "jpg", "image/jpeg" },
    MediaType { "jpeg", "image/jpeg" },
    MediaType { "gif", "image/gif" },
    MediaType { "webp", "image/webp" },
    MediaType { "avif", "image/avif" },
    MediaType { "ico", "image/vnd.microsoft.icon" },
    MediaType { "woff", "font/woff" },
    MediaType { "woff2", "font/woff2" },
    MediaType { "ttf", "font/ttf" },
    MediaType { "otf", "font/otf" },
    MediaType { "wasm", "application/wasm" },
    MediaType { "wav", "audio/wav" },
    MediaType { "mp3", "audio/mpeg" },
    MediaType { "ogg", "audio/ogg" },
    MediaType { "webm", "video/webm" },
    MediaType { "mp4", "video/mp4" },
    MediaType { "pdf", "application/pdf" },
};

// Uses what follows the last dot of the last path segment: "/app.min.JS" gives "js", while
// "/v1.2/readme" and a name ending in a dot give nullopt.
std::optional<std::string_view> media_type_by_extension(std::string_view path)
{
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return std::nullopt;
    std::string ext(name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (auto const& entry : media_types) {
        if (entry.extension == ext)
            return entry.type;
    }
    return std::nullopt;
}

bool starts_with_bytes(std::span<std::uint8_t const> content, std::string_view signature)
{
    return content.size() >= signature.size() && std::memcmp(content.data(), signature.data(), signature.size()) == 0;
}

// Goes from the most specific test to the least: binary signatures, then markup, then plain text
// if the bytes are valid UTF-8 without a NUL. Empty content ends up as text/plain.
std::string_view sniff(std::span<std::uint8_t const> content)
{
    using namespace std::string_view_literals;
    if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts_with_bytes(content, "GIF87a"sv) || starts_with_bytes(content, "GIF89a"sv))
        return "image/gif";
    if (starts_with_bytes(content, "\xFF\xD8\xFF"sv))
        return "image/jpeg";
    // RIFF is a container for several formats, so the format name at bytes 8 to 11 must match too;
    // hence the minimum of 12 bytes.
    if (starts_with_bytes(content, "RIFF"sv) && content.size() >= 12 && std::memcmp(content.data() + 8, "WEBP", 4) == 0)
        return "image/webp";
    // The sv suffix keeps the zero bytes in the signature's length. As a plain C string it would
    // have length 0 and match all content.
    if (starts_with_bytes(content, "\x00\x00\x01\x00"sv))
        return "image/vnd.microsoft.icon";
    if (starts_with_bytes(content, "wOF2"sv))
        return "font/woff2";
    if (starts_with_bytes(content, "wOFF"sv))
        return "font/woff";
    // The literal is split because a hex escape takes every hex digit after it: joined, the "a" of
    // "asm" would become part of the escape.
    if (starts_with_bytes(content, "\x00"
                                   "asm"sv))
        return "application/wasm";
    if (starts_with_bytes(content, "%PDF-"sv))
        return "application/pdf";

    // Text: skip leading white space and a byte-order mark, then look for markup.
    std::size_t i = starts_with_bytes(content, "\xEF\xBB\xBF"sv) ? 3 : 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' || content[i] == '\r' || content[i] == '\f'))
        ++i;
    auto rest = content.subspan(i);
    // Folds only the content, so tags passed in must be in lower case.
    auto starts_with_ci = [&](std::string_view tag) {
        if (rest.size() < tag.size())
            return false;
        for (std::size_t k = 0; k < tag.size(); ++k) {
            auto c = rest[k];
            if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(tag[k]))
                return false;
        }
        return true;
    };
    for (auto tag : { "<!doctype html"sv, "<html"sv, "<head"sv, "<body"sv, "<script"sv, "<!--"sv })
        if (starts_with_ci(tag))
            return "text/html";
    if (starts_with_ci("<?xml"sv))
        return "application/xml";
    if (std::ranges::find(content, std::uint8_t { 0 }) != content.end())
        return "application/octet-stream";
    std::string_view text(reinterpret_cast<char const*>(content.data()), content.size());
    // Valid UTF-8 comes back from utf8_lossy() unchanged, so any difference means there was an
    // invalid sequence.
    if (utf8_lossy(text) != text)
        return "application/octet-stream";
    return "text/plain";
}

}

AssetRecord const* AssetTable::find(std::string_view key) const
{
    auto const& slots = m_data->slots;
    if (slots.empty())
        return nullptr;
    auto mask = slots.size() - 1; // a power of two
    // Linear probing that wraps through the mask: with 8 slots a hash of 13 starts at slot 5, then
    // tries 6, 7 and 0. The probe count ends the search when the table is full and the key absent.
    for (auto at = fnv1a(key) & mask, probes = std::size_t { 0 }; probes < slots.size(); at = (at + 1) & mask, ++probes) {
        auto slot = slots[at];
        // A slot holds a record's index plus one, leaving 0 to mean empty. An empty slot ends the
        // search, so a key must be reachable from its home slot without a gap.
        if (slot == 0)
            return nullptr;
        auto const& record = m_data->records[slot - 1];
        if (record.key == key)
            return &record;
    }
    return nullptr;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view key) const
{
    auto const* record = find(key);
    if (!record)
        return std::nullopt;
    auto const& blob = m_data->blob;
    // Compares with the space left after the offset rather than adding the two, which could
    // overflow. With a blob of 100 bytes, offset 90 and size 20 fail because only 10 remain.
    if (record->offset > blob.size() || record->compressed_size > blob.size() - record->offset)
        return std::nullopt;
    return decompress(blob.subspan(record->offset, record->compressed_size), record->size);
}

std::vector<AssetListing> AssetTable::list_all() const
{
    std::vector<AssetListing> out;
    out.reserve(m_data->records.size());
    for (auto const& record : m_data->records) {
        auto const& blob = m_data->blob;
        // A record whose range does not fit the blob is still listed, with an empty span. The
        // spans of the others hold the compressed bytes.
        bool in_range = record.offset <= blob.size() && record.compressed_size <= blob.size() - record.offset;
        out.push_back({ record.key, in_range ? blob.subspan(record.offset, record.compressed_size) : std::span<unsigned char const> {} });
    }
    return out;
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view page_key) const
{
    auto const& hashes = m_data->hashes;
    // The first global_hash_count hashes go to every page; a page's own follow them. An unknown
    // key gets just the shared ones.
    std::vector<std::string_view> out(hashes.begin(), hashes.begin() + m_data->global_hash_count);
    if (auto const* record = find(page_key)) {
        auto page = hashes.subspan(record->page_hashes_begin, record->page_hashes_count);
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

AssetTable embedded_assets() { return AssetTable(generated::embedded_asset_data()); }

std::string normalize_request_path(std::string_view raw_path)
{
    // Decoding comes before trimming, so an escaped slash at either end is trimmed as well. One
    // slash is removed from each end: "/docs/" becomes "docs", and "/" becomes empty and then
    // "index.html".
    auto path = utf8_lossy(support::percent_decode(raw_path));
    if (path.ends_with('/'))
        path.pop_back();
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";
    return path;
}

std::string_view media_type_for(std::string_view path, std::span<std::uint8_t const> content)
{
    if (auto type = media_type_by_extension(path))
        return *type;
    return sniff(content);
}

AssetResponse serve_app_request(AssetTable const& table, AppConfig const& config, std::string_view raw_path)
{
    // Cut before decoding, so an escaped question mark or hash stays part of the name instead of
    // ending it.
    if (auto end = raw_path.find_first_of("?#"); end != std::string_view::npos)
        raw_path = raw_path.substr(0, end);
    auto path = normalize_request_path(raw_path);

    AssetResponse response;
    std::string key;
    std::optional<std::vector<std::uint8_t>> body;
    // The first key that yields a body wins: "/about" tries "/about", "/about.html",
    // "/about/index.html" and then "/index.html". A record that fails to decompress is passed over
    // like a missing one, and 404 is left for when the boot page fails too.
    for (auto const& candidate : { "/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html") }) {
        body = table.lookup(candidate);
        if (body) {
            key = candidate;
            break;
        }
    }
    if (!body) {
        response.status = 404;
        response.mime_type = "text/plain";
        std::string_view text = "Not Found";
        response.body.assign(text.begin(), text.end());
        return response;
    }

    response.status = 200;
    // Typed by the key that answered: a fallback to the boot page is HTML whatever the
    // requested name said.
    response.mime_type = std::string(media_type_for(key, *body));
    if (key.ends_with(".html")) {
        // The hashes are those of the page that answered, not of the path requested, so a fallback
        // to the boot page carries the policy its own scripts need.
        auto hashes = table.script_hashes(key);
        response.content_security_policy = config.csp_text(hashes);
    }
    // Moved only now, because the type may have been worked out from these bytes; the key likewise
    // moves after its last use.
    response.body = std::move(*body);
    response.resolved_key = std::move(key);
    return response;
}

AssetResponse serve_app_request(std::string_view raw_path)
{
    // Built on the first request and shared by later ones; the language makes this initialisation
    // thread-safe.
    static AssetTable const table = embedded_assets();
    return serve_app_request(table, app_config(), raw_path);
}

}
