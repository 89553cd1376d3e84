// The store's layout on disk (ROOT/recordings/<uuid>/recording.json and segments/), the
// checks on what names a file, and the file steps every other part of the store is built on.

#include "legacy_recording/store.hpp"

#include "legacy_recording/store_internal.hpp"
#include "recording_shared/atomic_file.hpp"
#include "support/json.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::legacy_recording::store {

namespace shared = recording_shared;
namespace sj = support::json;

namespace internal {

std::string os_error(int err) { return shared::os_error_text(err); }
std::string os_error(std::error_code const& ec) { return shared::os_error_text(ec.value()); }

// A function-local static is built once, on first use, even when threads race to it. The mutex is
// not recursive: code that holds it must not call anything that locks it again. Nothing in this
// file takes it, so a read-change-write of recording.json has to hold it around both the read and
// the write.
std::mutex& store_mutex()
{
    static std::mutex mutex;
    return mutex;
}

namespace {
bool is_uuid_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'; }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Tests the characters only, not the length or the places of the dashes: "ab-12" passes, "" and
// "ab/12" do not. With '/', '.' and ':' excluded, an accepted text is always a single path
// component and cannot be confused with the separator in a segment id.
bool valid_uuid(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_uuid_char); }

// Succeeds on a folder that already exists and sets its mode again, so it can run before every
// write.
Result<void> ensure_private_dir(fs::path const& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(os_error(ec));
    // The mode is set through the open descriptor, so it lands on the very folder that was opened
    // even if the path is renamed or replaced in between.
    int fd = shared::open_store_dir(dir);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    int rc = ::fchmod(fd, 0700);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return std::unexpected(os_error(err));
    return {};
}

// Reads until end of file instead of trusting a size taken beforehand, so short reads and a file
// that changes length are handled. An empty file gives an empty string, not an error.
Result<std::string> read_whole_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool status_known(fs::path const& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> text_member(Json const& value, std::string_view key) { return sj::read_string(value, key); }

// The text is a named local because the span only points into it, and it must outlive the write.
Result<void> write_json_file(fs::path const& target, Json const& value)
{
    std::string const text = pretty(value);
    return atomic_write(target, std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

// Collects the entries before returning, so callers can delete or rename files without disturbing
// a running iteration. The order is whatever the file system gives; a caller that needs one must
// sort.
Result<std::vector<fs::directory_entry>> list_dir(fs::path const& dir)
{
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return std::unexpected(os_error(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return std::unexpected(os_error(ec));
        entries.push_back(*it);
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before the
    // check inside it can run. Without this check a listing cut short would pass for a complete
    // one.
    if (ec)
        return std::unexpected(os_error(ec));
    return entries;
}

// A root without a recordings folder counts as having no recordings, so a first run yields an
// empty list and not an error.
Result<std::vector<fs::path>> recording_dirs(fs::path const& root)
{
    fs::path const recordings = root / "recordings";
    if (!status_known(recordings))
        return std::vector<fs::path> {};
    auto entries = NUVRA_TRY_VALUE(list_dir(recordings));
    std::vector<fs::path> dirs;
    for (auto const& entry : entries) {
        std::error_code ec;
        // The status of the entry itself, not of what it points to; this is what keeps links out
        // of the result. Plain files beside the recording folders are skipped as well.
        auto status = entry.symlink_status(ec);
        if (ec)
            return std::unexpected(os_error(ec));
        if (fs::is_directory(status))
            dirs.push_back(entry.path());
    }
    return dirs;
}

}

using namespace internal;

// ---- checks ----

Result<void> validate_recording_uuid(std::string_view uuid)
{
    if (!valid_uuid(uuid))
        return std::unexpected(std::string(kRecordingUuidInvalid));
    return {};
}

// Six digits is the least width: index 7 of "ab-12" gives "ab-12:000007".
std::string segment_id(std::string_view recording_uuid, std::uint64_t index) { return fmt::format("{}:{:06}", recording_uuid, index); }

// The inverse of segment_id, and the order of checks decides the text: "xyz" has a bad UUID,
// "ab12" lacks an index, "ab12:000001:2" has too many parts, and "ab12:7" has a bad index.
Result<std::pair<std::string, std::uint64_t>> parse_segment_id(std::string_view id)
{
    auto const colon = id.find(':');
    if (colon == std::string_view::npos) {
        if (!valid_uuid(id))
            return std::unexpected(std::string(kRecordingUuidInvalid));
        return std::unexpected(std::string(kSegmentIdMissingIndex));
    }
    std::string_view const uuid = id.substr(0, colon);
    if (!valid_uuid(uuid))
        return std::unexpected(std::string(kRecordingUuidInvalid));
    std::string_view const tail = id.substr(colon + 1);
    if (tail.find(':') != std::string_view::npos)
        return std::unexpected(std::string(kSegmentIdTooManyParts));
    // Exactly six digits, so each index has one spelling and the sum below stays at or under
    // 999999, far from overflow.
    if (tail.size() != 6 || !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(std::string(kSegmentIdIndexInvalid));
    std::uint64_t index = 0;
    for (char c : tail)
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
    return std::pair { std::string(uuid), index };
}

// The id repeats what recordingUuid and segment_index say, so the three must agree: id
// "ab12:000007" needs "ab12" and 7. The UUID comparison is case-sensitive.
Result<void> validate_segment(StoredAudioSegment const& segment)
{
    auto const& m = segment.metadata;
    auto parsed = NUVRA_TRY_VALUE(parse_segment_id(m.id));
    if (parsed.first != m.recording_uuid || parsed.second != m.segment_index)
        return std::unexpected(std::string(kSegmentIdMismatch));
    if (segment.bytes.size() != m.byte_size)
        return std::unexpected(std::string(kSegmentByteSizeMismatch));
    // SHA-256 is 32 bytes, hence 64 hex digits, in either case. Only the form is checked; the
    // bytes are not hashed here.
    if (m.checksum_sha256.size() != 64 || !std::all_of(m.checksum_sha256.begin(), m.checksum_sha256.end(), is_hex))
        return std::unexpected(std::string(kSegmentChecksumInvalid));
    return {};
}

// The session UUID goes through the same check as the recording's, with the same error text. The
// owner id is free text that must not be empty.
Result<void> validate_identity(NativeRecordingStorageIdentity const& identity)
{
    if (auto v = validate_recording_uuid(identity.session_uuid); !v)
        return v;
    if (auto v = validate_recording_uuid(identity.recording_uuid); !v)
        return v;
    if (identity.owner_client_id.empty())
        return std::unexpected(std::string(kOwnerRequired));
    return {};
}

// ---- paths ----

Result<fs::path> storage_root(host::AppHandle const& app)
{
    auto data = NUVRA_TRY_VALUE(app.app_data_dir());
    return data / kStorageRelativeRoot;
}

// Creating the inner folder creates the root on the way, but only "recordings" itself is given the
// private mode.
Result<void> ensure_storage_root_at(fs::path const& root) { return ensure_private_dir(root / "recordings"); }

Result<fs::path> ensure_storage_root(host::AppHandle const& app)
{
    auto root = storage_root(app);
    if (!root)
        return root;
    NUVRA_TRY(ensure_storage_root_at(*root));
    return root;
}

// The UUID is checked before the disk is touched, so a bad one creates nothing. The root is
// created, the recording's own folder is not: the returned path may not exist yet.
Result<fs::path> recording_dir(host::AppHandle const& app, std::string_view recording_uuid)
{
    NUVRA_TRY(validate_recording_uuid(recording_uuid));
    auto root = ensure_storage_root(app);
    if (!root)
        return root;
    return *root / "recordings" / std::string(recording_uuid);
}

Result<fs::path> segment_dir(host::AppHandle const& app, std::string_view recording_uuid)
{
    auto dir = recording_dir(app, recording_uuid);
    if (!dir)
        return dir;
    return *dir / "segments";
}

// Unlike recording_dir this creates nothing, so asking for the path of a deleted recording does
// not bring any folder back.
Result<fs::path> recording_dir_from_storage_root(fs::path const& root, std::string_view recording_uuid)
{
    NUVRA_TRY(validate_recording_uuid(recording_uuid));
    return root / "recordings" / std::string(recording_uuid);
}

std::string segment_file_stem(std::uint64_t index) { return fmt::format("{:06}", index); }
// The audio and its metadata share one stem, and that is all that ties the two files together.
fs::path segment_bytes_path(fs::path const& segments_dir, std::uint64_t index) { return segments_dir / (segment_file_stem(index) + ".pcm"); }
fs::path segment_metadata_path(fs::path const& segments_dir, std::uint64_t index) { return segments_dir / (segment_file_stem(index) + ".json"); }

// ---- file primitives ----

Result<void> atomic_write(fs::path const& target, std::span<std::uint8_t const> bytes)
{
    fs::path const dir = target.parent_path();
    if (!dir.empty())
        if (auto made = ensure_private_dir(dir); !made)
            return made;
    // A bare file name has an empty parent, which stands for the current folder and is passed as
    // ".".
    auto written = shared::atomic_write_core(dir.empty() ? fs::path(".") : dir, target.filename().string(), bytes, shared::TempNaming::HiddenTmp);
    if (!written)
        return std::unexpected(os_error(written.error().err));
    return {};
}

Result<std::string> read_file(fs::path const& path) { return read_whole_file(path); }

Result<Json> read_json_file(fs::path const& path)
{
    auto text = NUVRA_TRY_VALUE(read_whole_file(path));
    return parse_file_text(text);
}

// A file already gone counts as success, so a delete that was interrupted can simply be repeated.
Result<void> remove_file_if_exists(fs::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error(errno));
    return {};
}

// Best effort: errors are dropped, and a missing folder is left alone because is_empty then sets
// ec. Should a file appear between the two calls, the removal fails on the non-empty folder and
// the file stays.
void remove_empty_segment_dir(fs::path const& segments_dir)
{
    std::error_code ec;
    if (fs::is_empty(segments_dir, ec) && !ec)
        fs::remove(segments_dir, ec);
}

}
