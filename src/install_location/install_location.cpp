/*
 * Judges whether the running executable sits in a place the app supports, and collects a reason
 * code for each obstacle. get_install_location_status finds the executable and, on Linux, gathers
 * facts about its folder and package before passing them to the classifier. The classifiers take
 * the path, environment and facts as arguments, so they can run for any path without touching the
 * disk. Paths are normalised for matching and reporting, but the folder probe and the package
 * lookup use the raw path, because a normalised one may no longer name the same file.
 */
#include "install_location/install_location.hpp"

#include "support/executable_path.hpp"
#include "support/subprocess.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <regex>
#include <sys/statvfs.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

namespace nuvra::install_location {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at `at`, or the length of its longest
// well-formed prefix negated (at least -1), so each maximal ill-formed part becomes one
// replacement character.
int utf8_sequence(std::string_view s, std::size_t at)
{
    // Only the second byte has a range that depends on the lead; later ones are 0x80 to 0xBF. The
    // narrower limits reject overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4).
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // These are stray continuation bytes, C0 and C1, which could only start overlong forms,
        // and F5 and above.
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        std::size_t i = at + static_cast<std::size_t>(k);
        unsigned char lo = k == 1 ? low : 0x80;
        unsigned char hi = k == 1 ? high : 0xBF;
        // For E2 82 41 the third byte fails at k = 2, so the result is -2: the two bytes become
        // one replacement character and 41 is read afresh as "A". Input that ends early takes the
        // same path.
        if (i >= s.size() || byte(i) < lo || byte(i) > hi)
            return -k;
    }
    return length;
}

// The parent of a path as the operating system's path rules give it: none for the root or
// an empty path, "" for a single relative component.
std::optional<std::string_view> parent_of(std::string_view path)
{
    if (path.empty())
        return std::nullopt;
    bool rooted = path.front() == '/';
    // Trailing slashes do not count as a component: "/opt/app/" has the parent "/opt", just like
    // "/opt/app".
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        return std::nullopt; // only the root
    auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos)
        return std::string_view {};
    std::string_view parent = trimmed.substr(0, slash);
    // Repeated separators go too, so "a//b" gives "a". For "/app" nothing is left, and the rooted
    // case below returns "/" instead of the empty text that means a relative name.
    while (!parent.empty() && parent.back() == '/')
        parent.remove_suffix(1);
    if (parent.empty() && rooted)
        return path.substr(0, 1);
    return parent;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

}

EnvLookup process_environment()
{
    return [](char const* name) -> std::optional<std::string> {
        char const* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
}

std::string normalize_path(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        // The result is never zero, so each round moves forward. A backslash can be replaced only
        // when n is 1, so no byte inside a longer sequence is altered.
        int n = utf8_sequence(raw, i);
        if (n < 0) {
            out += kReplacement;
            i += static_cast<std::size_t>(-n);
            continue;
        }
        if (n == 1)
            out += raw[i] == '\\' ? '/' : raw[i];
        else
            out.append(raw.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string lower_case(std::string_view text)
{
    // The root locale: no Turkic dotless i or Lithuanian rules, whatever LC_CTYPE says.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status) || !map)
        return std::string(text);
    // Lower-casing grows UTF-8 by at most 3/2 (U+0130 is 2 bytes and becomes 3).
    std::string out(text.size() * 3 / 2 + 4, '\0');
    status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
        static_cast<int32_t>(text.size()), &status);
    // ICU reports the full length it needs even when the buffer is too small, so a second call
    // with that size is enough. status must be reset first, because ICU functions do nothing when
    // given a failed status.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        status = U_ZERO_ERROR;
        length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
            static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status))
        return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool is_under_home_child(std::string_view lowered_path, std::string_view folder, EnvLookup const& env)
{
    auto home = env("HOME");
    if (!home)
        home = env("USERPROFILE");
    if (!home)
        return contains(lowered_path, fmt::format("/{}/", folder));
    // With HOME "/Users/Ann" and folder "downloads" the prefix is "/users/ann/downloads/". The
    // closing slash keeps "downloads-old" from matching. The folder must be passed in lower case,
    // since only the home part is lowered here. With no home at all, the folder name counts
    // anywhere in the path.
    auto prefix = fmt::format("{}/{}/", lower_case(normalize_path(*home)), folder);
    return lowered_path.starts_with(prefix);
}

std::optional<std::string> folder_of(std::string_view exe_path)
{
    auto parent = parent_of(exe_path);
    if (!parent)
        return std::nullopt;
    return std::string(*parent);
}

FolderFacts probe_folder(std::string const& folder)
{
    FolderFacts facts;
    // access() answers for the real user, who is the one the updater runs as; EROFS counts too.
    facts.writable = ::access(folder.c_str(), W_OK | X_OK) == 0;
    struct statvfs fs { };
    // A folder whose mount cannot be examined counts as not writable, even if access() had just
    // allowed it.
    if (::statvfs(folder.c_str(), &fs) != 0) {
        facts.writable = false;
        return facts;
    }
    facts.read_only_mount = (fs.f_flag & ST_RDONLY) != 0;
    facts.noexec_mount = (fs.f_flag & ST_NOEXEC) != 0;
    return facts;
}

bool installed_by_package(std::string_view exe_path, std::string const& dpkg_query)
{
    // The package installs under /usr only: nothing elsewhere needs dpkg asked (which takes
    // a process start, at every launch).
    if (!exe_path.starts_with("/usr/"))
        return false;
    // A missing tool, a failed start or a non-zero exit all count as not installed by the package.
    auto listed = support::run_process({ dpkg_query, "--listfiles", std::string(kPackageName) }, 1024 * 1024);
    if (!listed || listed->exit_status != 0)
        return false;
    std::string_view rest(listed->output);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        // dpkg-query prints one path per line, and the whole line must match, so
        // "/usr/bin/app-helper" does not vouch for "/usr/bin/app". On a last line without a
        // newline, end is npos and substr takes the rest.
        if (rest.substr(0, end) == exe_path)
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

InstallKind install_kind_of(std::string_view exe_path)
{
    return installed_by_package(exe_path) ? InstallKind::Package : InstallKind::UserFolder;
}

InstallLocationStatus classify_linux(std::string_view exe_path, EnvLookup const& env, bool debug_build, FolderFacts const& facts)
{
    InstallLocationStatus status;
    status.is_debug_build = debug_build;
    status.platform = "linux";
    status.current_exe = normalize_path(exe_path);
    if (auto folder = folder_of(exe_path))
        status.app_path = normalize_path(*folder);

    // Linux paths are case-sensitive: the Trash is exactly where the desktop puts it.
    auto data_home = env("XDG_DATA_HOME");
    // An XDG path must be absolute, so an empty or relative value is treated as unset. Without a
    // usable HOME either, only the per-volume pattern below can detect the Trash.
    if (!data_home || data_home->empty() || data_home->front() != '/') {
        auto home = env("HOME");
        data_home = home && !home->empty() ? std::optional(*home + "/.local/share") : std::nullopt;
    }
    bool in_trash = data_home && status.current_exe.starts_with(normalize_path(*data_home) + "/Trash/");
    // Other volumes keep a trash per user id, in either of two layouts:
    // "/media/usb/.Trash-1000/files/app" and "/media/usb/.Trash/1000/files/app" both match. The
    // expression is static so it is compiled only once.
    static std::regex const volume_trash(R"(/\.Trash-[0-9]+/|/\.Trash/[0-9]+/)");
    in_trash = in_trash || std::regex_search(status.current_exe, volume_trash);

    // A package's files are replaced by the package manager, so a folder this user cannot write to
    // is no obstacle. The Trash and noexec checks apply to packaged copies as well.
    bool const packaged = facts.installed_by_package;
    if (in_trash)
        status.reason_codes.emplace_back("linux_trash");
    if (facts.read_only_mount && !packaged)
        status.reason_codes.emplace_back("linux_read_only_mount");
    if (facts.noexec_mount)
        status.reason_codes.emplace_back("linux_noexec_mount");
    if (!facts.writable && !packaged)
        status.reason_codes.emplace_back("linux_folder_not_writable");
    status.is_supported = status.reason_codes.empty();
    return status;
}

InstallLocationStatus classify_macos(std::string_view exe_path, EnvLookup const& env, bool debug_build)
{
    InstallLocationStatus status;
    status.is_debug_build = debug_build;
    status.platform = "macos";
    status.current_exe = normalize_path(exe_path);
    // The lowered copy serves the folder checks only. The reported paths come from current_exe and
    // keep their case, and offsets are not carried across because lower-casing can change the
    // length.
    std::string lowered = lower_case(status.current_exe);

    if (contains(lowered, "/volumes/"))
        status.reason_codes.emplace_back("macos_dmg_volume");
    if (contains(lowered, "/apptranslocation/"))
        status.reason_codes.emplace_back("macos_app_translocation");
    if (is_under_home_child(lowered, "downloads", env))
        status.reason_codes.emplace_back("macos_downloads");
    if (is_under_home_child(lowered, "desktop", env))
        status.reason_codes.emplace_back("macos_desktop");
    if (contains(lowered, "/.trash/") || contains(lowered, "/.trashes/"))
        status.reason_codes.emplace_back("macos_trash");

    // Adding 4 keeps ".app" and drops the slash: "/Applications/X.app/Contents/MacOS/x" gives
    // "/Applications/X.app". The first match wins, so a bundle nested inside another reports the
    // outer one.
    if (auto bundle = status.current_exe.find(".app/"); bundle != std::string::npos)
        status.app_path = status.current_exe.substr(0, bundle + 4);
    else if (auto parent = parent_of(exe_path))
        status.app_path = normalize_path(*parent);

    status.is_supported = status.reason_codes.empty();
    return status;
}

bool is_debug_build()
{
#ifdef NUVRA_DEBUG_BUILD
    return true;
#else
    return false;
#endif
}

std::expected<InstallLocationStatus, std::string> get_install_location_status()
{
    auto exe = support::current_executable_path();
    if (!exe)
        return std::unexpected(fmt::format("failed to read current executable path: {}", exe.error()));
#ifdef __APPLE__
    return classify_macos(*exe, process_environment(), is_debug_build());
#else
    auto folder = folder_of(*exe);
    // An empty folder means a bare relative name, which lives in the current directory, hence ".".
    // With no parent at all there is nothing to probe, so the folder counts as not writable.
    FolderFacts facts = folder ? probe_folder(folder->empty() ? std::string(".") : *folder) : FolderFacts { .writable = false };
    facts.installed_by_package = installed_by_package(*exe);
    return classify_linux(*exe, process_environment(), is_debug_build(), facts);
#endif
}

}
