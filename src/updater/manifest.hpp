#pragma once
// The release host's manifest (latest.json):
//   {"version": "0.5.3", "notes": "…", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://…/….tar.gz", "signature": "<base64 of the .sig file>"},
//                  "linux-x86_64-deb": {"url": "https://…/….deb", "signature": "…"}}}
// One entry per install kind: a copy in the user's own folder takes the archive of the
// executable, a copy our package installed takes the package.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kPackagePlatform = "linux-x86_64-deb";

struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature_file; // the decoded signature file text
};

// Three decimal numbers, each "0" or without a leading zero.
[[nodiscard]] bool is_version(std::string_view text);
// -1, 0, 1; both must be versions.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

// The release the given platform entry should move to: nullopt when the manifest's version
// is not strictly newer than current. An error names what is wrong with the manifest.
[[nodiscard]] std::expected<std::optional<Release>, std::string> select_release(
    std::string_view manifest_text, std::string_view current_version, std::string_view platform = kPlatform);

}
