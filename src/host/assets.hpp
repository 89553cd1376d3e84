#pragma once
// The embedded front end: every file of the web build, brotli-compressed at build time
// (tools/assets), with the script hashes its pages' content security policy needs, and
// the rule by which the app origin answers a request from it. Constant data; any thread.

#include "host/app_config.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::host {

// One file of the table, as the generator writes it.
struct AssetRecord {
    std::string_view key; // "/index.html": leading '/', never a trailing one
    std::uint32_t offset; // of its brotli stream in the blob
    std::uint32_t compressed_size;
    std::uint32_t size;              // decompressed
    std::uint32_t page_hashes_begin; // the page's inline-script hashes, in AssetTableData::hashes
    std::uint32_t page_hashes_count;
};

struct AssetTableData {
    std::span<unsigned char const> blob;
    std::span<AssetRecord const> records;     // sorted by key
    std::span<std::uint32_t const> slots;     // open addressing over FNV-1a; record index + 1, 0 empty
    std::span<std::string_view const> hashes; // the global list, then every page's own list
    std::uint32_t global_hash_count;
};

namespace generated {
// The table built from web/build (or the built-in boot page when there was none).
AssetTableData const& embedded_asset_data();
}

struct AssetListing {
    std::string_view key;
    std::span<unsigned char const> compressed;
};

class AssetTable {
public:
    constexpr explicit AssetTable(AssetTableData const& data)
        : m_data(&data)
    {
    }

    // The file's bytes, decompressed now (nothing is cached); nothing when the key is absent
    // or its stream does not decompress to the recorded size.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const;
    // Every key with its compressed stream (two keys may share one stream).
    [[nodiscard]] std::vector<AssetListing> list_all() const;
    // "'sha256-…'" sources: the global list (one per .js file), then the page's inline
    // scripts in document order (none for a key that is not a page).
    [[nodiscard]] std::vector<std::string_view> script_hashes(std::string_view page_key) const;

private:
    [[nodiscard]] AssetRecord const* find(std::string_view key) const;

    AssetTableData const* m_data;
};

[[nodiscard]] AssetTable embedded_assets();

struct AssetResponse {
    int status { 404 };    // 200, or 404 when not even /index.html exists
    std::string mime_type; // without parameters: "text/html", "text/javascript", …
    std::vector<std::uint8_t> body;
    // Set on HTML answers only: send it as the Content-Security-Policy header.
    std::optional<std::string> content_security_policy;
    std::string resolved_key; // the table key that answered; empty on 404
};

// Answers a request of the app origin from the embedded table with app_config()'s policy.
// raw_path: the request URI's path as sent, still percent-encoded ("/_app/%5Fx.js"); a query
// or fragment, if the caller leaves one on, is ignored. Never fails: see AssetResponse::status.
[[nodiscard]] AssetResponse serve_app_request(std::string_view raw_path);
[[nodiscard]] AssetResponse serve_app_request(AssetTable const& table, AppConfig const& config, std::string_view raw_path);

// The serving rule's first step: percent-decoded (invalid UTF-8 becomes U+FFFD), one
// trailing '/' and then one leading '/' removed; "" becomes "index.html".
[[nodiscard]] std::string normalize_request_path(std::string_view raw_path);

// By the path's extension (case-insensitive), else by sniffing the content.
[[nodiscard]] std::string_view media_type_for(std::string_view path, std::span<std::uint8_t const> content);

}
