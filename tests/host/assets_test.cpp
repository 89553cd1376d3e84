/*
 * Checks how the host turns a request path into a front-end file, a media type and a script
 * policy, and how the table behind it lists and decompresses those files. The expected side is
 * worked out separately: file bytes are read from the fixture directory and script hashes are
 * computed here with OpenSSL, while the table under test comes from generated data. Hashes, keys
 * and counts are therefore tied to the fixture's contents and must change with them. The last test
 * runs on the assets embedded in the executable, so it checks relations between keys, hashes and
 * answers, not fixed contents.
 */
#include "host/app_config.hpp"
#include "host/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace nuvra;
using namespace std::string_literals;

namespace nuvra::host::generated {
AssetTableData const& fixture_asset_data();
}

namespace {

// The files on disk that the generated table must match byte for byte.
std::filesystem::path const fixture_root = std::filesystem::path(NUVRA_SOURCE_DIR) / "tests/host/fixtures/web_build";

host::AssetTable fixture() { return host::AssetTable(host::generated::fixture_asset_data()); }

std::vector<std::uint8_t> read_file(std::filesystem::path const& path)
{
    // Binary mode keeps line endings as they are stored, which the byte comparisons need. A file
    // that cannot be opened yields an empty vector, not an error, so a wrong path shows up as a
    // body mismatch.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// The policy source for a script's text, computed here with OpenSSL.
std::string sha256_source(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock adds a terminating NUL, so 64
    // bytes are enough and the buffer can be read as a C string below.
    unsigned char b64[64] {};
    EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-"s + reinterpret_cast<char const*>(b64) + "'";
}

// The sources of one directive of a policy text.
std::vector<std::string> directive_sources(std::string const& policy, std::string_view name)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // Walks the policy one directive at a time. In "default-src 'self'; script-src 'self'" the
    // first separator is at 18, so the next directive starts at 20; for the name "script-src" its
    // sources then start at offset 11 of that part.
    while (at <= policy.size()) {
        auto end = policy.find("; ", at);
        auto part = policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The added space makes the whole name match: "script-src" must not pick up a directive
        // such as "script-src-elem". A directive without sources contributes nothing.
        if (part.starts_with(std::string(name) + " ")) {
            std::size_t p = name.size() + 1;
            while (p < part.size()) {
                auto q = part.find(' ', p);
                out.push_back(part.substr(p, q == std::string::npos ? std::string::npos : q - p));
                if (q == std::string::npos)
                    break;
                p = q + 1;
            }
        }
        // The last directive has no separator after it, so the search coming back empty is the
        // normal end of the walk.
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return out;
}

// The fixture's three inline scripts, as the web view will hash them.
std::vector<std::string> const fixture_inline_scripts {
    R"(document.documentElement.dataset.theme = "light";)",
    R"(window.__watchdog = setTimeout(() => {}, 12000);)",
    "\n\t\t\timport(\"/_app/immutable/entry/app.Ab12.js\");\n\t\t",
};

}

// Each raw path is served in full, and the answer is checked for status, key, type and body. A
// path that matches no file still gets status 200 with the index page, because client-side routes
// have no file of their own.
TEST(AssetServing, LookupChainAndMediaTypes)
{
    struct Case {
        char const* raw_path;
        char const* resolved_key;
        char const* mime_type;
    };
    // The lookup tries the path itself, then with ".html", then with "/index.html", and last the
    // index page. "/guide/" loses its slash, finds neither "/guide" nor "/guide.html", and is
    // answered by "/guide/index.html".
    Case const cases[] = {
        { "", "/index.html", "text/html" },
        { "/", "/index.html", "text/html" },
        { "//", "/index.html", "text/html" },
        { "/dashboard", "/index.html", "text/html" }, // a client-side route
        { "/auth/login", "/index.html", "text/html" },
        { "/index", "/index.html", "text/html" }, // path + ".html"
        { "/200", "/200.html", "text/html" },
        { "/guide", "/guide/index.html", "text/html" }, // path + "/index.html"
        { "/guide/", "/guide/index.html", "text/html" },
        { "/favicon.ico/", "/favicon.ico", "image/vnd.microsoft.icon" }, // one trailing '/' dropped
        { "/favicon.ico//", "/index.html", "text/html" },                // only one
        { "/%5Fapp/version.json", "/_app/version.json", "application/json" },
        { "/_app/env.js?v=2#top", "/_app/env.js", "text/javascript" },
        { "/_app/immutable/entry/app.Ab12.js", "/_app/immutable/entry/app.Ab12.js", "text/javascript" },
        { "/style.css", "/style.css", "text/css" },
        { "/LICENSE", "/LICENSE", "text/plain" }, // no extension: sniffed
        { "/logo", "/logo", "image/png" },
        { "/_app/immutable/assets/noise.bin", "/_app/immutable/assets/noise.bin", "application/octet-stream" },
        { "/INDEX.HTML", "/index.html", "text/html" }, // keys are case-sensitive: fallback
        { "/missing.js", "/index.html", "text/html" }, // typed by what answered
        { "/../index.html", "/index.html", "text/html" },
    };
    auto const table = fixture();
    auto const config = host::compiled_app_config();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.raw_path);
        auto response = host::serve_app_request(table, config, c.raw_path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.resolved_key, c.resolved_key);
        EXPECT_EQ(response.mime_type, c.mime_type);
        // The key's leading '/' has to go first: joining a path with an absolute one discards the
        // left side, and the file would be looked for at the file system root.
        EXPECT_EQ(response.body, read_file(fixture_root / std::string_view(c.resolved_key).substr(1)));
    }
}

TEST(AssetServing, PolicyOnHtmlAnswersOnlyWithGlobalThenPageHashes)
{
    auto const table = fixture();
    auto const config = host::compiled_app_config();
    // Hashes of the complete text of the fixture's .js files, down to the final newline. They
    // appear in the policy of every HTML page checked below, whatever that page contains.
    std::vector<std::string> const global {
        sha256_source("export const env = {};\n"),
        sha256_source("export const app = \"app\";\n"),
        sha256_source("export function start() { return 1; }\n"),
    };

    for (auto path : { "/", "/index.html", "/200.html", "/dashboard" }) {
        SCOPED_TRACE(path);
        auto response = host::serve_app_request(table, config, path);
        ASSERT_TRUE(response.content_security_policy);
        auto sources = directive_sources(*response.content_security_policy, "script-src");
        // Stops here on a wrong count, since the fixed positions used below would otherwise run
        // past the end. Index 0 is 'self', 1 to 3 are the global hashes and 4 to 6 are the page's
        // own.
        ASSERT_EQ(sources.size(), 1 + 3 + 3); // 'self', one per .js file, the page's three
        EXPECT_EQ(sources[0], "'self'");
        // Compared as a set, because the order among the global hashes is not part of what is
        // checked. The page's hashes after them are compared in document order.
        std::set<std::string> globals(sources.begin() + 1, sources.begin() + 4);
        EXPECT_EQ(globals, std::set<std::string>(global.begin(), global.end()));
        for (std::size_t i = 0; i < fixture_inline_scripts.size(); ++i)
            EXPECT_EQ(sources[4 + i], sha256_source(fixture_inline_scripts[i])) << "inline script " << i;
        // Everything but script-src is the configured policy as it stands.
        EXPECT_EQ(*response.content_security_policy, config.csp_text(table.script_hashes(response.resolved_key)));
        EXPECT_TRUE(response.content_security_policy->starts_with("default-src 'self'; script-src 'self' 'sha256-"));
    }

    // A page without inline scripts still carries the global hashes, so it has four sources and
    // not just 'self'.
    auto guide = host::serve_app_request(table, config, "/guide");
    ASSERT_TRUE(guide.content_security_policy);
    EXPECT_EQ(directive_sources(*guide.content_security_policy, "script-src").size(), 1 + 3); // no inline scripts

    for (auto path : { "/_app/immutable/entry/app.Ab12.js", "/style.css", "/_app/version.json", "/favicon.ico", "/LICENSE" }) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(host::serve_app_request(table, config, path).content_security_policy);
    }
}

TEST(AssetTable, EveryKeyAnswersWithTheFileBytes)
{
    auto const table = fixture();
    std::set<std::string> keys;
    // Builds the expected keys from the directory itself, so a file absent from the table and a
    // key with no file behind it both fail the comparison. generic_string() gives forward slashes
    // on every platform, as the keys have.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(fixture_root)) {
        if (entry.is_regular_file())
            keys.insert("/" + entry.path().lexically_relative(fixture_root).generic_string());
    }
    auto listing = table.list_all();
    std::set<std::string> listed;
    for (auto const& item : listing)
        listed.insert(std::string(item.key));
    EXPECT_EQ(listed, keys);
    for (auto const& key : keys) {
        SCOPED_TRACE(key);
        auto bytes = table.lookup(key);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, read_file(fixture_root / key.substr(1)));
    }
    EXPECT_FALSE(table.lookup("/nothing-here"));
    EXPECT_FALSE(table.lookup("index.html")); // keys carry the leading '/'
    EXPECT_FALSE(table.lookup("/guide/"));    // and never a trailing one
}

TEST(AssetTable, IndexAnd200AreOneStreamWithTheSameHashes)
{
    auto const table = fixture();
    EXPECT_EQ(table.lookup("/index.html"), table.lookup("/200.html"));
    EXPECT_EQ(table.script_hashes("/index.html"), table.script_hashes("/200.html"));
    auto listing = table.list_all();
    // Dereferences the search result without checking it, so the key must be in the listing. Equal
    // data pointers show that both keys share one stored stream, which equal contents alone would
    // not prove.
    auto find = [&](std::string_view key) { return std::ranges::find(listing, key, &host::AssetListing::key)->compressed; };
    EXPECT_EQ(find("/index.html").data(), find("/200.html").data());
    // A key that is no page gets the global list alone.
    EXPECT_EQ(table.script_hashes("/style.css").size(), 3u);
    // An unknown key is not an error here: it gets the same global list as a stylesheet, even when
    // its name ends in ".html".
    EXPECT_EQ(table.script_hashes("/not-a-key.html").size(), 3u);
}

TEST(AssetTable, DamagedStreamsAnswerNothingAndFallBack)
{
    auto const& original = host::generated::fixture_asset_data();
    // The generated data is shared by all tests, so the damage is done to copies.
    std::vector<unsigned char> blob(original.blob.begin(), original.blob.end());
    std::vector<host::AssetRecord> records(original.records.begin(), original.records.end());
    // Returns a reference into records, so that vector must not grow while such references are in
    // use. The key must exist.
    auto record = [&](std::string_view key) -> host::AssetRecord& { return *std::ranges::find(records, key, &host::AssetRecord::key); };

    auto& env = record("/_app/env.js");
    // XOR with a nonzero value changes every byte of the stream, while its recorded offset and
    // sizes stay valid.
    for (std::uint32_t i = 0; i < env.compressed_size; ++i)
        blob[env.offset + i] ^= 0x5a;          // garbage
    record("/style.css").compressed_size -= 1; // truncated
    record("/LICENSE").compressed_size += 1;   // runs into the next stream
    record("/logo").size += 1;                 // decompresses short of the recorded size

    host::AssetTableData data = original;
    // The table has to read this buffer in place: bytes changed after it is built must show in a
    // later lookup. The vector must therefore outlive the table and keep its storage.
    data.blob = blob;
    data.records = records;
    host::AssetTable const table(data);
    auto const config = host::compiled_app_config();
    for (auto key : { "/_app/env.js", "/style.css", "/LICENSE", "/logo" }) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(table.lookup(key));
        // A file that cannot be decompressed is treated like one that does not exist, so the
        // request falls through to the index page instead of failing.
        EXPECT_EQ(host::serve_app_request(table, config, key).resolved_key, "/index.html");
    }
    // Damage stays confined to its own records; an untouched file in the same blob still answers.
    EXPECT_TRUE(table.lookup("/favicon.ico"));

    // Without a readable boot page there is nothing to fall back to.
    auto& index = record("/index.html");
    // Done only now because the checks above need a readable index page to fall back to. Flipping
    // the first two bytes is enough to make the stream unreadable.
    blob[index.offset] ^= 0xff;
    blob[index.offset + 1] ^= 0xff;
    ASSERT_FALSE(table.lookup("/index.html"));
    auto missing = host::serve_app_request(table, config, "/dashboard");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.resolved_key, "");
    EXPECT_FALSE(missing.content_security_policy);
}

TEST(AssetServing, RequestPathNormalization)
{
    struct Case {
        std::string raw;
        std::string expected;
    };
    // Slashes are trimmed from the decoded text: "/%2F" becomes "//", loses one at each end, and
    // the empty rest turns into "index.html". Invalid UTF-8 becomes U+FFFD, once for each byte or
    // cut-off sequence that cannot begin a valid character. E2 82 is a valid start and gives one;
    // ED A0 80 gives three, because A0 may not follow ED.
    Case const cases[] = {
        { "", "index.html" },
        { "/", "index.html" },
        { "/%2F", "index.html" },
        { "/a/b/", "a/b" },
        { "/a//", "a/" },
        { "/%5Fapp", "_app" },
        { "/%5fapp", "_app" },
        { "/caf%C3%A9", "caf\xC3\xA9" },
        { "/%F0%9F%98%80", "\xF0\x9F\x98\x80" },
        { "/%FF", "\xEF\xBF\xBD" },                               // not UTF-8 at all
        { "/%C3%28", "\xEF\xBF\xBD(" },                           // broken sequence, next byte kept
        { "/%E2%82", "\xEF\xBF\xBD" },                            // truncated: one replacement
        { "/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // a surrogate is never valid
        { "/%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD" },                // overlong '/'
        { "/\xC3", "\xEF\xBF\xBD" },                              // raw invalid bytes too
        { "/%zz%4", "%zz%4" },                                    // not escapes: kept as they are
        { "/100%", "100%" },
        { "/a+b", "a+b" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.raw);
        // The result has no leading '/', unlike the table's keys.
        EXPECT_EQ(host::normalize_request_path(c.raw), c.expected);
    }
}

TEST(AssetServing, MediaTypes)
{
    // The view ends at the first NUL of a literal, which is why the content holding a zero byte is
    // written out as a list of numbers.
    auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    struct Case {
        char const* path;
        std::vector<std::uint8_t> content;
        char const* expected;
    };
    // A known extension decides alone, in any letter case, so those rows have empty content.
    // Otherwise the bytes decide: the dot in "v1.2/readme" belongs to a directory, "trailing." has
    // an empty extension, and a lone E9 is not UTF-8, so that content does not count as text.
    Case const cases[] = {
        { "a/b.JS", {}, "text/javascript" },
        { "x.woff2", {}, "font/woff2" },
        { "x.webmanifest", {}, "application/manifest+json" },
        { "x.svg", {}, "image/svg+xml" },
        { "v1.2/readme", bytes("plain words\n"), "text/plain" },
        { "page", bytes("\n  <!DOCTYPE html><html></html>"), "text/html" },
        { "x.unknown", bytes("\x89PNG\r\n\x1a\n...."), "image/png" },
        { "blob", { 0x00, 0x01, 0x02, 0xff }, "application/octet-stream" },
        { "latin1", bytes("caf\xE9"), "application/octet-stream" },
        { "trailing.", bytes("{}"), "text/plain" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(host::media_type_for(c.path, c.content), c.expected);
    }
}

// Holds for the real front end and for the built-in boot page alike.
TEST(EmbeddedAssets, TableIsCompleteAndConsistent)
{
    auto const table = host::embedded_assets();
    auto listing = table.list_all();
    // An empty listing would let the loop below pass without checking anything.
    ASSERT_FALSE(listing.empty());
    std::size_t js_files = 0;
    for (auto const& item : listing) {
        SCOPED_TRACE(item.key);
        EXPECT_TRUE(item.key.starts_with('/'));
        EXPECT_FALSE(item.key.ends_with('/'));
        EXPECT_TRUE(table.lookup(item.key));
        js_files += item.key.ends_with(".js");
    }
    auto index = table.lookup("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index, table.lookup("/200.html"));
    EXPECT_EQ(table.script_hashes("/index.html"), table.script_hashes("/200.html"));
    EXPECT_GE(table.script_hashes("/index.html").size(), js_files + 1); // the boot page has inline scripts
    // An unknown page gets exactly one hash for each .js file. The boot page must exceed that by
    // at least one.
    EXPECT_EQ(table.script_hashes("/no-such-page.html").size(), js_files);

    // This overload takes no table or configuration; its answer must agree with the embedded table
    // read above.
    auto root = host::serve_app_request("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, *index);
    ASSERT_TRUE(root.content_security_policy);
    EXPECT_EQ(directive_sources(*root.content_security_policy, "script-src").size(), 1 + table.script_hashes("/index.html").size());
}
