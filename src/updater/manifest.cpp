/*
 * Reads the release manifest and decides whether it offers a platform something newer. Version
 * texts go through one strict parser, so the check and the comparison agree on what a version is.
 * select_release looks at the version first, so a missing build or signature is an error only when
 * there is something to install. The signature is decoded here but not verified.
 */
#include "updater/manifest.hpp"

#include "support/json.hpp"
#include "updater/minisign.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>

namespace nuvra::updater {

namespace {

std::optional<std::array<unsigned long, 3>> parse(std::string_view text)
{
    std::array<unsigned long, 3> parts {};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return std::nullopt;
        auto part = text.substr(0, dot);
        // Nine digits reach at most 999999999, which fits even a 32-bit unsigned long, so the
        // from_chars result needs no check.
        if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        for (char c : part)
            if (c < '0' || c > '9')
                return std::nullopt;
        std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    if (!text.empty())
        return std::nullopt;
    return parts;
}

}

bool is_version(std::string_view text) { return parse(text).has_value(); }

int compare_versions(std::string_view a, std::string_view b)
{
    // Parts are compared as numbers from the left, so 0.10.0 is above 0.9.0. A text that does not
    // parse counts as 0.0.0.
    auto x = parse(a).value_or(std::array<unsigned long, 3> {});
    auto y = parse(b).value_or(std::array<unsigned long, 3> {});
    return x < y ? -1 : x > y ? 1
                              : 0;
}

std::expected<std::optional<Release>, std::string> select_release(
    std::string_view manifest_text, std::string_view current_version, std::string_view platform)
{
    namespace json = support::json;
    auto parsed = json::parse(manifest_text);
    if (!parsed)
        return std::unexpected("the release manifest is not valid JSON: " + parsed.error());
    auto const& manifest = *parsed;
    if (!manifest.is_object())
        return std::unexpected(std::string("the release manifest is not a JSON object"));
    auto version = json::read_string(manifest, "version");
    if (!version)
        return std::unexpected("the release manifest has no version: " + version.error());
    if (!is_version(*version))
        return std::unexpected(fmt::format("the release manifest's version \"{}\" is not MAJOR.MINOR.PATCH", *version));
    // An equal or older version gives an empty result, not an error, so a manifest cannot lead to
    // a downgrade.
    if (compare_versions(*version, current_version) <= 0)
        return std::optional<Release> {};

    Release release;
    release.version = *version;
    // notes and pub_date are optional: if one is absent or cannot be read, its field stays empty
    // and the release is still offered.
    if (auto notes = json::read_optional_string(manifest, "notes"); notes && *notes)
        release.notes = **notes;
    if (auto date = json::read_optional_string(manifest, "pub_date"); date && *date)
        release.pub_date = **date;
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return std::unexpected(fmt::format("the release manifest of version {} lists no platforms", release.version));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("version {} has no {} build", release.version, platform));
    auto url = json::read_string(*entry, "url");
    if (!url)
        return std::unexpected(fmt::format("the {} build of version {} has no address", platform, release.version));
    if (!url->starts_with("https://"))
        return std::unexpected(fmt::format("the {} build of version {} is not offered over https", platform, release.version));
    release.url = *url;
    auto signature = json::read_optional_string(*entry, "signature");
    // An unreadable, an absent and an empty signature all end here, so no Release leaves this
    // function with an unsigned build.
    if (!signature || !*signature || (*signature)->empty())
        return std::unexpected(fmt::format("the {} build of version {} is not signed", platform, release.version));
    auto file = base64_decode(**signature);
    if (!file)
        return std::unexpected(fmt::format("the signature of version {} is not base64", release.version));
    release.signature_file = std::move(*file);
    return std::optional<Release> { std::move(release) };
}

}
