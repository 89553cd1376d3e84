/*
 * Keeps recordings on disk, a private folder each under ROOT/recordings: recording.json holds the
 * state, `segments` a .pcm and a .json file per piece of audio. Segments are written and deleted
 * audio first, and listings skip metadata without audio, so work cut short between the two files
 * leaves no half segment listed. Status changes share one path: check the identity, take the
 * process-wide lock, read the stored record, rebuild it, write it back. Functions given an app
 * handle find the root themselves, then use the same folder-level code as those given a root.
 * Errors come back as text.
 */
#include "recording/store.hpp"

#include "recording_shared/atomic_file.hpp"
#include "recording_shared/segmenter.hpp"
#include "support/hashing.hpp"
#include "support/times.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::recording::store {

namespace {

namespace shared = recording_shared;
namespace sj = support::json;

std::string os_error(int err) { return shared::os_error_text(err); }
// The category is dropped: the value is read as an errno number, which is what the filesystem
// calls here report on POSIX.
std::string os_error(std::error_code const& ec) { return shared::os_error_text(ec.value()); }

// Rewrites of recording.json and removals of recordings, in this process, one at a time.
std::mutex& store_mutex()
{
    // Built on first use, which C++ guards against two threads at once. It is not recursive:
    // write_recording_to_dir() and remove_recording_dir() do not lock, because their callers here
    // hold it already.
    static std::mutex mutex;
    return mutex;
}

bool is_uuid_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Looser than the UUID layout: length and dash positions are not looked at, so `ab-1` passes. A
// slash, dot or colon does not, which matters because the text becomes one folder name under
// `recordings` and a colon ends it in a segment id.
bool valid_uuid(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_uuid_char); }

// Decodes character by character. The bytes C3 A9 start cp at 3 from the lead byte, then give 3 *
// 64 + 41 = 233, which is U+00E9. Empty text is valid.
bool valid_utf8(std::string_view text)
{
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    auto const* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        // The lead byte's high bits tell how many bytes follow, n, and its low bits start the code
        // point. A continuation byte in this place fits none of the masks and is refused.
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and n more must fit: with one byte left and n = 1 the character is cut
        // off. This check also keeps the loop below inside the text.
        if (static_cast<std::size_t>(end - p) <= n)
            return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Refuses characters written longer than needed, such as C0 80 for 0, values past U+10FFFF
        // and the surrogate range, which UTF-8 excludes.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

// Creates dir with its ancestors (0777 less the umask), then sets dir itself to 0700; a
// link or a folder of another user is refused, never chmod-ed through.
Result<void> ensure_private_dir(fs::path const& dir)
{
    // An existing folder is not an error, so this can be repeated before each write.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(os_error(ec));
    // The mode is set through the opened descriptor, so it lands on the folder that was opened and
    // not on whatever the path may name a moment later.
    int fd = shared::open_store_dir(dir);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    int rc = ::fchmod(fd, 0700);
    // Saved because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return std::unexpected(os_error(err));
    return {};
}

// Reads in pieces of 64 KiB until read() returns 0; a short read just goes round again. The string
// holds raw bytes, so it serves audio and JSON alike, and an empty file gives an empty string.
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
            // A signal came before any data; the same read is tried again.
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

// Follows links, and any failure of stat gives false: a dangling link or a path that may not be
// searched looks like a missing file to the callers.
bool status_known(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> text_member(Json const& value, std::string_view key) { return sj::read_string(value, key); }

Result<void> write_json_file(fs::path const& target, Json const& value)
{
    std::string const text = pretty(value);
    return atomic_write(target, std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

// The directory entries of dir, or the listing's error.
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
    // A failed increment(ec) sets the iterator to the end and so leaves the loop; without this
    // check the caller would get a short list as if it were complete.
    if (ec)
        return std::unexpected(os_error(ec));
    return entries;
}

// Recording folders under ROOT/recordings: real directories only (a link is skipped).
Result<std::vector<fs::path>> recording_dirs(fs::path const& root)
{
    fs::path const recordings = root / "recordings";
    // A store that has held no recording yet gives an empty list, not an error.
    if (!status_known(recordings))
        return std::vector<fs::path> {};
    auto entries = list_dir(recordings);
    if (!entries)
        return std::unexpected(entries.error());
    std::vector<fs::path> dirs;
    for (auto const& entry : *entries) {
        std::error_code ec;
        // Looks at the entry itself; status() would follow a link to a folder elsewhere and let it
        // through.
        auto status = entry.symlink_status(ec);
        if (ec)
            return std::unexpected(os_error(ec));
        if (fs::is_directory(status))
            dirs.push_back(entry.path());
    }
    return dirs;
}

Result<StoredAudioSegment> segment_with_bytes(StoredAudioSegmentMetadata metadata, fs::path const& segments_dir)
{
    auto bytes = read_whole_file(segment_bytes_path(segments_dir, metadata.segment_index));
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->size() != metadata.byte_size)
        return std::unexpected(fmt::format("Audio segment {} byte size mismatch on disk.", metadata.id));
    StoredAudioSegment segment { std::move(metadata), std::vector<std::uint8_t>(bytes->begin(), bytes->end()) };
    return segment;
}

// The record every marker starts from: the identity's names, createdAt kept else now,
// updatedAt now, and the rest kept (or empty) until the marker sets it.
StoredRecording rebuilt(NativeRecordingStorageIdentity const& identity, std::optional<StoredRecording> const& kept, std::string const& now)
{
    StoredRecording r;
    // The names come from the identity even when the kept record holds others. Both ids get the
    // same value because write_recording_to_dir() refuses a record where they differ.
    r.id = identity.recording_uuid;
    r.recording_uuid = identity.recording_uuid;
    r.session_uuid = identity.session_uuid;
    r.owner_client_id = identity.owner_client_id;
    r.created_at = kept ? kept->created_at : now;
    r.updated_at = now;
    if (kept) {
        r.status = kept->status;
        r.last_heartbeat_at = kept->last_heartbeat_at;
        r.last_error = kept->last_error;
        r.stop_requested_at = kept->stop_requested_at;
        r.capture_closed_at = kept->capture_closed_at;
        r.expected_segment_count = kept->expected_segment_count;
        r.stop_manifest_declared_at = kept->stop_manifest_declared_at;
    }
    return r;
}

// One marker: validate, read what is stored, build, write; under the store lock. When
// only_if_present, a recording whose folder is gone is left gone.
template<typename Build>
auto run_marker(fs::path const& dir, NativeRecordingStorageIdentity const& identity, bool only_if_present, Build build)
    -> Result<std::string>
{
    if (auto valid = validate_identity(identity); !valid)
        return std::unexpected(valid.error());
    // Held from the read through the write; otherwise two markers could start from the same record
    // and one change would be lost. delete_recording() takes it too, so within this process the
    // folder cannot go between the check below and the write.
    std::scoped_lock lock(store_mutex());
    std::string const now = support::rfc3339_now();
    // Counts as success with nothing written; the answer is the current time, which no record
    // holds.
    if (only_if_present && !status_known(dir))
        return now;
    // A recording.json that exists but cannot be read ends the marker here, so a fresh record does
    // not overwrite it.
    auto kept = read_recording_from_dir_if_exists(dir);
    if (!kept)
        return std::unexpected(kept.error());
    StoredRecording record = rebuilt(identity, *kept, now);
    // build changes the record in place and returns the text for the caller. It gets *kept as
    // well, to tell a first record from a later one.
    std::string answer = build(record, *kept, now);
    if (auto written = write_recording_to_dir(dir, record); !written)
        return std::unexpected(written.error());
    return answer;
}

}

// ---- JSON forms ----

Json to_json(StoredRecording const& r)
{
    // An absent value is written as null and not left out, so the object has the same keys either
    // way.
    auto opt = [](std::optional<std::string> const& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["id"] = r.id;
    j["sessionUuid"] = r.session_uuid;
    j["recordingUuid"] = r.recording_uuid;
    j["ownerClientId"] = r.owner_client_id;
    j["status"] = r.status;
    j["createdAt"] = r.created_at;
    j["updatedAt"] = r.updated_at;
    j["lastHeartbeatAt"] = r.last_heartbeat_at;
    j["lastError"] = r.last_error;
    j["stopRequestedAt"] = opt(r.stop_requested_at);
    j["captureClosedAt"] = opt(r.capture_closed_at);
    j["expectedSegmentCount"] = r.expected_segment_count ? Json(*r.expected_segment_count) : Json(nullptr);
    j["stopManifestDeclaredAt"] = opt(r.stop_manifest_declared_at);
    return j;
}

namespace {
// Members common to both segment forms; createdAt is left to the callers, so the full form can add
// `bytes` before it. The keys mix two spellings, and metadata_from_json() reads exactly these:
// changing one side alone makes stored files unreadable.
void put_metadata_head(Json& j, StoredAudioSegmentMetadata const& m)
{
    j["id"] = m.id;
    j["sessionUuid"] = m.session_uuid;
    j["recordingUuid"] = m.recording_uuid;
    j["segment_index"] = m.segment_index;
    j["byte_size"] = m.byte_size;
    j["duration_ms"] = m.duration_ms;
    j["checksum_sha256"] = m.checksum_sha256;
}
}

Json to_json(StoredAudioSegmentMetadata const& m)
{
    Json j = Json::object();
    put_metadata_head(j, m);
    j["createdAt"] = m.created_at;
    return j;
}

// The full form, with the audio as an array of numbers: bytes 0 and 255 become [0, 255]. On disk
// the .json file holds the metadata form and the audio stays in the .pcm file.
Json to_json(StoredAudioSegment const& s)
{
    Json j = Json::object();
    put_metadata_head(j, s.metadata);
    Json bytes = Json::array();
    // One allocation for the whole array; long audio would otherwise regrow it again and again.
    bytes.get_ref<Json::array_t&>().reserve(s.bytes.size());
    for (std::uint8_t b : s.bytes)
        bytes.push_back(b);
    j["bytes"] = std::move(bytes);
    j["createdAt"] = s.metadata.created_at;
    return j;
}

// Indents by two spaces, keeps non-ASCII text as it is and replaces invalid UTF-8 with U+FFFD; the
// library's default handler would throw instead.
std::string pretty(Json const& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// Reads back what to_json() writes. The tables pair a key with the field it fills, and the first
// key that fails, in table order, gives the error. Unknown keys are ignored, and `status` may hold
// any text.
Result<StoredRecording> recording_from_json(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct StoredRecording", sj::type_name(value)));
    StoredRecording r;
    std::pair<std::string_view, std::string*> texts[] = {
        { "id", &r.id },
        { "sessionUuid", &r.session_uuid },
        { "recordingUuid", &r.recording_uuid },
        { "ownerClientId", &r.owner_client_id },
        { "status", &r.status },
        { "createdAt", &r.created_at },
        { "updatedAt", &r.updated_at },
        { "lastHeartbeatAt", &r.last_heartbeat_at },
        { "lastError", &r.last_error },
    };
    for (auto [key, field] : texts) {
        auto text = text_member(value, key);
        if (!text)
            return std::unexpected(text.error());
        *field = std::move(*text);
    }
    // These may be none, which to_json() writes as null, so they go through the optional reader.
    std::pair<std::string_view, std::optional<std::string>*> optionals[] = {
        { "stopRequestedAt", &r.stop_requested_at },
        { "captureClosedAt", &r.capture_closed_at },
        { "stopManifestDeclaredAt", &r.stop_manifest_declared_at },
    };
    for (auto [key, field] : optionals) {
        auto text = sj::read_optional_string(value, key);
        if (!text)
            return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto expected = sj::read_optional_u64(value, "expectedSegmentCount");
    if (!expected)
        return std::unexpected(expected.error());
    r.expected_segment_count = *expected;
    return r;
}

// Accepts the full segment form too, since it does not look at `bytes`; segment_from_json() relies
// on that. The checksum is taken as plain text here, and validate_segment() checks its form.
Result<StoredAudioSegmentMetadata> metadata_from_json(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct StoredAudioSegmentMetadata", sj::type_name(value)));
    StoredAudioSegmentMetadata m;
    std::pair<std::string_view, std::string*> texts[] = {
        { "id", &m.id },
        { "sessionUuid", &m.session_uuid },
        { "recordingUuid", &m.recording_uuid },
    };
    for (auto [key, field] : texts) {
        auto text = text_member(value, key);
        if (!text)
            return std::unexpected(text.error());
        *field = std::move(*text);
    }
    std::pair<std::string_view, std::uint64_t*> counts[] = {
        { "segment_index", &m.segment_index },
        { "byte_size", &m.byte_size },
        { "duration_ms", &m.duration_ms },
    };
    for (auto [key, field] : counts) {
        auto count = sj::read_u64(value, key);
        if (!count)
            return std::unexpected(count.error());
        *field = *count;
    }
    auto checksum = text_member(value, "checksum_sha256");
    if (!checksum)
        return std::unexpected(checksum.error());
    m.checksum_sha256 = std::move(*checksum);
    auto created = text_member(value, "createdAt");
    if (!created)
        return std::unexpected(created.error());
    m.created_at = std::move(*created);
    return m;
}

// Takes metadata and audio from the same object. The number of bytes is not compared with
// byte_size here; validate_segment() does that before a write.
Result<StoredAudioSegment> segment_from_json(Json const& value)
{
    auto metadata = metadata_from_json(value);
    if (!metadata)
        return std::unexpected(metadata.error());
    auto it = value.find("bytes");
    if (it == value.end())
        return std::unexpected(std::string("missing field `bytes`"));
    if (!it->is_array())
        return std::unexpected(fmt::format("invalid type: {} for field `bytes`, expected a sequence of bytes", sj::type_name(*it)));
    StoredAudioSegment segment { std::move(*metadata), {} };
    segment.bytes.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto byte = sj::as_byte((*it)[i]);
        if (!byte)
            return std::unexpected(fmt::format("{} at index {} of field `bytes`", byte.error(), i));
        segment.bytes.push_back(*byte);
    }
    return segment;
}

// UTF-8 is checked before parsing, so bad bytes give one fixed text and not a parser message. A
// repeated key is refused, and so is a top level that is not an object, such as [] or 5.
Result<Json> parse_file_text(std::string_view text)
{
    if (!valid_utf8(text))
        return std::unexpected(std::string(kInvalidUtf8));
    auto parsed = sj::parse(text, sj::Duplicates::Refuse);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a JSON object", sj::type_name(*parsed)));
    return parsed;
}

// ---- checks ----

Result<void> validate_recording_uuid(std::string_view uuid)
{
    if (!valid_uuid(uuid))
        return std::unexpected(std::string(kRecordingUuidInvalid));
    return {};
}

// Index 7 of `ab-1` gives `ab-1:000007`. Six digits are a minimum: 1000000 gives seven, which
// parse_segment_id() refuses, so write_segment_to_dir() accepts indexes up to 999999.
std::string segment_id(std::string_view recording_uuid, std::uint64_t index) { return fmt::format("{}:{:06}", recording_uuid, index); }

// Splits `ab-1:000042` into `ab-1` and 42. The checks run from left to right, so a bad uuid is
// reported before a missing index, a second colon or a malformed index.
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
    // Exactly six digits, so an index has one spelling. It also keeps the sum below at 999999 or
    // less, far from overflow.
    if (tail.size() != 6 || !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(std::string(kSegmentIdIndexInvalid));
    std::uint64_t index = 0;
    for (char c : tail)
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
    return std::pair { std::string(uuid), index };
}

// Checks that the parts agree: the id with the uuid and index, byte_size with the real length. The
// checksum is checked for its form, 64 hex digits; it is not compared with a digest of the bytes.
Result<void> validate_segment(StoredAudioSegment const& segment)
{
    auto const& m = segment.metadata;
    auto parsed = parse_segment_id(m.id);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (parsed->first != m.recording_uuid || parsed->second != m.segment_index)
        return std::unexpected(std::string(kSegmentIdMismatch));
    if (segment.bytes.size() != m.byte_size)
        return std::unexpected(std::string(kSegmentByteSizeMismatch));
    if (m.checksum_sha256.size() != 64 || !std::all_of(m.checksum_sha256.begin(), m.checksum_sha256.end(), is_hex))
        return std::unexpected(std::string(kSegmentChecksumInvalid));
    return {};
}

// marker_at() runs this before it looks up a folder, and run_marker() runs it again because the
// markers that are handed a folder reach it directly. The owner may be any text that is not empty.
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
    // Joins a path and creates nothing, unlike ensure_storage_root(). get_all_recordings() uses
    // it, so listing recordings leaves the disk as it was.
    auto data = app.app_data_dir();
    if (!data)
        return std::unexpected(data.error());
    return *data / kStorageRelativeRoot;
}

// Sets just `recordings` to 0700; a root created on the way keeps the mode the umask gives it.
Result<void> ensure_storage_root_at(fs::path const& root) { return ensure_private_dir(root / "recordings"); }

Result<fs::path> ensure_storage_root(host::AppHandle const& app)
{
    auto root = storage_root(app);
    if (!root)
        return root;
    if (auto made = ensure_storage_root_at(*root); !made)
        return std::unexpected(made.error());
    return root;
}

Result<fs::path> recording_dir(host::AppHandle const& app, std::string_view recording_uuid)
{
    // Checked first, so a bad uuid creates no folder. On success `recordings` exists, but the
    // recording's own folder may not; the writers create that.
    if (auto valid = validate_recording_uuid(recording_uuid); !valid)
        return std::unexpected(valid.error());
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

// Joins a path without touching the disk, so the folder it names may not exist.
Result<fs::path> recording_dir_from_storage_root(fs::path const& root, std::string_view recording_uuid)
{
    if (auto valid = validate_recording_uuid(recording_uuid); !valid)
        return std::unexpected(valid.error());
    return root / "recordings" / std::string(recording_uuid);
}

// Both files of a segment share this stem, as in 000007.pcm and 000007.json; the listing finds the
// audio from the metadata's name by changing the extension.
std::string segment_file_stem(std::uint64_t index) { return fmt::format("{:06}", index); }
fs::path segment_bytes_path(fs::path const& segments_dir, std::uint64_t index) { return segments_dir / (segment_file_stem(index) + ".pcm"); }
fs::path segment_metadata_path(fs::path const& segments_dir, std::uint64_t index) { return segments_dir / (segment_file_stem(index) + ".json"); }

// ---- file primitives ----

Result<void> atomic_write(fs::path const& target, std::span<std::uint8_t const> bytes)
{
    // The target's folder becomes 0700 as a side effect, so the target belongs in a folder that
    // may be private. A bare file name has no parent: it goes to the current folder, whose mode is
    // left alone.
    fs::path const dir = target.parent_path();
    if (!dir.empty())
        if (auto made = ensure_private_dir(dir); !made)
            return made;
    auto written = shared::atomic_write_core(dir.empty() ? fs::path(".") : dir, target.filename().string(), bytes, shared::TempNaming::HiddenTmp);
    if (!written)
        return std::unexpected(os_error(written.error().err));
    return {};
}

Result<std::string> read_file(fs::path const& path) { return read_whole_file(path); }

Result<Json> read_json_file(fs::path const& path)
{
    auto text = read_whole_file(path);
    if (!text)
        return std::unexpected(text.error());
    return parse_file_text(*text);
}

Result<void> remove_file_if_exists(fs::path const& path)
{
    // A file already gone counts as removed, so a delete that was cut short can be run again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error(errno));
    return {};
}

void remove_empty_segment_dir(fs::path const& segments_dir)
{
    std::error_code ec;
    // Best effort: a missing folder, remaining files or an error leave things as they are, and the
    // caller is not told. A segments folder that stays behind empty is harmless to the listing.
    if (fs::is_empty(segments_dir, ec) && !ec)
        fs::remove(segments_dir, ec);
}

// ---- records and segments ----

Result<void> write_recording_to_dir(fs::path const& dir, StoredRecording const& recording)
{
    // Refused before the disk is touched. The store lock is not taken here, since the callers in
    // this file hold it and a second lock would block them.
    if (recording.id != recording.recording_uuid)
        return std::unexpected(std::string(kRecordIdMismatch));
    if (auto valid = validate_recording_uuid(recording.recording_uuid); !valid)
        return valid;
    if (auto made = ensure_private_dir(dir); !made)
        return made;
    return write_json_file(dir / kRecordingFileName, to_json(recording));
}

Result<void> write_recording_to_root(fs::path const& root, StoredRecording const& recording)
{
    auto dir = recording_dir_from_storage_root(root, recording.recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    std::scoped_lock lock(store_mutex());
    return write_recording_to_dir(*dir, recording);
}

Result<std::optional<StoredRecording>> read_recording_from_dir_if_exists(fs::path const& dir)
{
    fs::path const file = dir / kRecordingFileName;
    // No file is success with none, while a file that cannot be read or parsed is an error.
    // run_marker() needs the difference: the first starts a new record, the second must stop it.
    if (!status_known(file))
        return std::optional<StoredRecording> {};
    auto json = read_json_file(file);
    if (!json)
        return std::unexpected(json.error());
    auto record = recording_from_json(*json);
    if (!record)
        return std::unexpected(record.error());
    return std::optional<StoredRecording> { std::move(*record) };
}

Result<void> write_segment_to_dir(fs::path const& segments_dir, StoredAudioSegment const& segment)
{
    if (auto valid = validate_segment(segment); !valid)
        return valid;
    // The recording's folder and the segments folder, both private.
    if (auto made = ensure_private_dir(segments_dir.parent_path()); !made)
        return made;
    // Two calls, because ensure_private_dir() sets the mode of the last folder alone; with one, a
    // recording folder created on the way would keep the umask's mode.
    if (auto made = ensure_private_dir(segments_dir); !made)
        return made;
    auto const index = segment.metadata.segment_index;
    // The audio first: the metadata file is what makes the segment visible.
    if (auto written = atomic_write(segment_bytes_path(segments_dir, index), segment.bytes); !written)
        return written;
    // If this write fails, the .pcm stays behind unlisted;
    // delete_native_recording_if_no_segments_in_root() still sees it and keeps the recording.
    return write_json_file(segment_metadata_path(segments_dir, index), to_json(segment.metadata));
}

Result<void> put_native_segment_in_dir(fs::path const& segments_dir, std::string_view session_uuid, std::string_view recording_uuid,
    recording_shared::PcmSegment const& pcm)
{
    // The session needs just some text here; the recording uuid becomes part of the segment id, so
    // its characters are checked below.
    if (session_uuid.empty())
        return std::unexpected(std::string(kSessionRequiredForSegment));
    if (auto valid = validate_recording_uuid(recording_uuid); !valid)
        return valid;
    std::string const now = support::rfc3339_now();
    StoredAudioSegment segment;
    segment.metadata.id = segment_id(recording_uuid, pcm.segment_index);
    segment.metadata.session_uuid = std::string(session_uuid);
    segment.metadata.recording_uuid = std::string(recording_uuid);
    segment.metadata.segment_index = pcm.segment_index;
    // Taken over and not measured: write_segment_to_dir() compares it with the length of the bytes
    // and refuses a mismatch.
    segment.metadata.byte_size = pcm.byte_size;
    segment.metadata.duration_ms = pcm.duration_ms;
    segment.metadata.checksum_sha256 = support::sha256_hex(pcm.bytes);
    segment.metadata.created_at = now;
    // A view would do, but the check and the write take the record whole; one copy per
    // ten seconds of audio.
    segment.bytes = pcm.bytes;
    return write_segment_to_dir(segments_dir, segment);
}

Result<std::vector<StoredAudioSegmentMetadata>> read_segment_metadata_from_dir(fs::path const& segments_dir)
{
    std::vector<StoredAudioSegmentMetadata> out;
    // A recording without a segments folder has an empty list. Once the folder exists, one
    // metadata file that cannot be read or parsed fails the whole listing.
    if (!status_known(segments_dir))
        return out;
    auto entries = list_dir(segments_dir);
    if (!entries)
        return std::unexpected(entries.error());
    for (auto const& entry : *entries) {
        if (entry.path().extension() != ".json")
            continue;
        // Metadata whose audio is gone is a delete cut short (the audio goes first): the
        // service holds that segment, so it is not listed.
        fs::path audio = entry.path();
        audio.replace_extension(".pcm");
        // Just ENOENT counts as gone; after another lstat error the metadata is still read and
        // listed.
        if (struct stat st {}; ::lstat(audio.c_str(), &st) != 0 && errno == ENOENT)
            continue;
        auto json = read_json_file(entry.path());
        if (!json)
            return std::unexpected(json.error());
        auto metadata = metadata_from_json(*json);
        if (!metadata)
            return std::unexpected(metadata.error());
        out.push_back(std::move(*metadata));
    }
    // Directory order is unspecified. The sort key is the index inside the JSON, not the one in
    // the file name.
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.segment_index < b.segment_index; });
    return out;
}

// Loads the audio of the whole recording into memory. A file of the wrong size fails the call,
// while metadata without audio was already left out by the listing.
Result<std::vector<StoredAudioSegment>> read_segments_from_dir(fs::path const& segments_dir)
{
    auto metadata = read_segment_metadata_from_dir(segments_dir);
    if (!metadata)
        return std::unexpected(metadata.error());
    std::vector<StoredAudioSegment> out;
    out.reserve(metadata->size());
    for (auto& m : *metadata) {
        auto segment = segment_with_bytes(std::move(m), segments_dir);
        if (!segment)
            return std::unexpected(segment.error());
        out.push_back(std::move(*segment));
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.metadata.segment_index < b.metadata.segment_index; });
    return out;
}

// Makes the size check of segment_with_bytes(), with the same message, from stat alone. No audio
// is read, so the cost does not grow with the length of a segment.
Result<std::vector<StoredAudioSegmentMetadata>> check_segment_files_in_dir(fs::path const& segments_dir)
{
    auto metadata = read_segment_metadata_from_dir(segments_dir);
    if (!metadata)
        return metadata;
    for (auto const& m : *metadata) {
        struct stat st {};
        if (::stat(segment_bytes_path(segments_dir, m.segment_index).c_str(), &st) != 0)
            return std::unexpected(os_error(errno));
        if (static_cast<std::uint64_t>(st.st_size) != m.byte_size)
            return std::unexpected(fmt::format("Audio segment {} byte size mismatch on disk.", m.id));
    }
    return metadata;
}

// None means deleted or not yet written. Metadata that cannot be parsed, or audio of the wrong
// size, is an error instead.
Result<std::optional<StoredAudioSegment>> get_native_segment_in_root(fs::path const& root, std::string_view recording_uuid, std::uint64_t index)
{
    auto dir = recording_dir_from_storage_root(root, recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    fs::path const segments = *dir / "segments";
    fs::path const metadata_path = segment_metadata_path(segments, index);
    // Either file gone: the segment was deleted (the audio goes first).
    if (!status_known(metadata_path) || !status_known(segment_bytes_path(segments, index)))
        return std::optional<StoredAudioSegment> {};
    auto json = read_json_file(metadata_path);
    if (!json)
        return std::unexpected(json.error());
    auto metadata = metadata_from_json(*json);
    if (!metadata)
        return std::unexpected(metadata.error());
    auto segment = segment_with_bytes(std::move(*metadata), segments);
    if (!segment)
        return std::unexpected(segment.error());
    return std::optional<StoredAudioSegment> { std::move(*segment) };
}

Result<std::vector<std::uint64_t>> get_native_segment_indexes_in_root(fs::path const& root, std::string_view recording_uuid)
{
    auto dir = recording_dir_from_storage_root(root, recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    auto metadata = read_segment_metadata_from_dir(*dir / "segments");
    if (!metadata)
        return std::unexpected(metadata.error());
    std::vector<std::uint64_t> indexes;
    for (auto const& m : *metadata)
        indexes.push_back(m.segment_index);
    // unique drops equal neighbours alone, so the sort must come first: 2, 0, 2 becomes 0, 2, 2
    // and then 0, 2.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

namespace {
// Stopped between the two removals, this leaves a .json that the listing skips and a retry
// removes. The other way round, a lone .pcm would keep
// delete_native_recording_if_no_segments_in_root() from removing the recording.
Result<void> delete_segment_files(fs::path const& segments_dir, std::uint64_t index)
{
    if (auto removed = remove_file_if_exists(segment_bytes_path(segments_dir, index)); !removed)
        return removed;
    if (auto removed = remove_file_if_exists(segment_metadata_path(segments_dir, index)); !removed)
        return removed;
    remove_empty_segment_dir(segments_dir);
    return {};
}

bool is_segment_audio_name(std::string const& name)
{
    if (name.size() < 10 || !name.ends_with(".pcm"))
        return false;
    return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> remove_recording_dir(fs::path const& dir)
{
    struct stat st {};
    // lstat sees a link itself, and remove_all() then removes the link, not what it points to. A
    // folder that is not there is success, so a delete can be repeated.
    if (::lstat(dir.c_str(), &st) != 0)
        return {};
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec)
        return std::unexpected(os_error(ec));
    return {};
}
}

// Succeeds also when the segment or its whole recording does not exist, as missing files count as
// removed.
Result<void> delete_native_segment_in_root(fs::path const& root, std::string_view recording_uuid, std::uint64_t index)
{
    auto dir = recording_dir_from_storage_root(root, recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    return delete_segment_files(*dir / "segments", index);
}

// Strict: one recording.json that cannot be read fails the call. A folder without that file, such
// as one holding segments alone, is skipped.
Result<std::vector<StoredRecording>> get_all_native_recordings_in_root(fs::path const& root)
{
    auto dirs = recording_dirs(root);
    if (!dirs)
        return std::unexpected(dirs.error());
    std::vector<StoredRecording> out;
    for (auto const& dir : *dirs) {
        auto record = read_recording_from_dir_if_exists(dir);
        if (!record)
            return std::unexpected(record.error());
        if (*record)
            out.push_back(std::move(**record));
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.recording_uuid < b.recording_uuid; });
    return out;
}

// An unreadable record goes to `unreadable` under its folder name, and the others are still
// returned. The vector is appended to, not cleared. The call itself fails when the folders cannot
// be listed.
Result<std::vector<StoredRecording>> get_readable_native_recordings_in_root(fs::path const& root, std::vector<UnreadableRecording>& unreadable)
{
    auto dirs = recording_dirs(root);
    if (!dirs)
        return std::unexpected(dirs.error());
    std::vector<StoredRecording> out;
    for (auto const& dir : *dirs) {
        auto record = read_recording_from_dir_if_exists(dir);
        if (!record) {
            unreadable.push_back({ dir.filename().string(), record.error() });
            continue;
        }
        if (*record)
            out.push_back(std::move(**record));
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.recording_uuid < b.recording_uuid; });
    return out;
}

// True means the recording is gone, also when there was none to begin with; false means audio is
// still there. A segment that cannot be read is an error, and nothing is removed.
Result<bool> delete_native_recording_if_no_segments_in_root(fs::path const& root, std::string_view recording_uuid)
{
    auto dir = recording_dir_from_storage_root(root, recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    // Held from the count to the removal, so no marker of this process writes the record in
    // between.
    std::scoped_lock lock(store_mutex());
    fs::path const segments = *dir / "segments";
    auto listed = read_segments_from_dir(segments);
    if (!listed)
        return std::unexpected(listed.error());
    if (!listed->empty())
        return false;
    // The listing knows segments by their metadata; this looks for audio that has none, as a
    // segment write cut short leaves it. With just 000003.pcm in the folder the list above is
    // empty, yet the answer is false.
    if (status_known(segments)) {
        auto entries = list_dir(segments);
        if (!entries)
            return std::unexpected(entries.error());
        for (auto const& entry : *entries)
            if (is_segment_audio_name(entry.path().filename().string()))
                return false;
    }
    if (auto removed = remove_recording_dir(*dir); !removed)
        return std::unexpected(removed.error());
    return true;
}

// ---- operations behind the commands ----

Result<void> write_recording(host::AppHandle const& app, StoredRecording const& recording)
{
    auto dir = recording_dir(app, recording.recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    // Locked here because write_recording_to_dir() does not lock.
    std::scoped_lock lock(store_mutex());
    return write_recording_to_dir(*dir, recording);
}

// None for an unknown recording. The lookup may create `recordings`, but not the recording's
// folder.
Result<std::optional<StoredRecording>> get_recording(host::AppHandle const& app, std::string_view recording_uuid)
{
    auto dir = recording_dir(app, recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    return read_recording_from_dir_if_exists(*dir);
}

Result<std::vector<StoredRecording>> get_all_recordings(host::AppHandle const& app)
{
    auto root = storage_root(app);
    if (!root)
        return std::unexpected(root.error());
    return get_all_native_recordings_in_root(*root);
}

Result<void> put_segment(host::AppHandle const& app, StoredAudioSegment const& segment)
{
    // write_segment_to_dir() checks again; checking here first keeps a bad segment from creating
    // the store's folders.
    if (auto valid = validate_segment(segment); !valid)
        return valid;
    auto dir = recording_dir(app, segment.metadata.recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    return write_segment_to_dir(*dir / "segments", segment);
}

// An unknown recording gives an empty list and not an error, as its segments folder does not
// exist.
Result<std::vector<StoredAudioSegment>> get_segments(host::AppHandle const& app, std::string_view recording_uuid)
{
    auto dir = recording_dir(app, recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    return read_segments_from_dir(*dir / "segments");
}

namespace {
// Gathers the items of the whole store: `read` turns one segments folder into a list, and the two
// accessors supply the sort keys. The first folder that fails ends the call, so no partial list is
// returned.
template<typename Item, typename Read, typename Uuid, typename Index>
Result<std::vector<Item>> all_in_store(host::AppHandle const& app, Read read, Uuid uuid_of, Index index_of)
{
    auto root = ensure_storage_root(app);
    if (!root)
        return std::unexpected(root.error());
    auto dirs = recording_dirs(*root);
    if (!dirs)
        return std::unexpected(dirs.error());
    std::vector<Item> out;
    for (auto const& dir : *dirs) {
        auto items = read(dir / "segments");
        if (!items)
            return std::unexpected(items.error());
        for (auto& item : *items)
            out.push_back(std::move(item));
    }
    // By recording, then by index as a number: index 2 of `ab` comes before index 10 of `ab`, and
    // both before index 0 of `cd`.
    std::stable_sort(out.begin(), out.end(), [&](Item const& a, Item const& b) {
        if (uuid_of(a) != uuid_of(b))
            return uuid_of(a) < uuid_of(b);
        return index_of(a) < index_of(b);
    });
    return out;
}
}

// Holds the audio of the whole store in memory at once; get_all_segment_metadata() lists the same
// segments without reading their audio.
Result<std::vector<StoredAudioSegment>> get_all_segments(host::AppHandle const& app)
{
    return all_in_store<StoredAudioSegment>(
        app, [](fs::path const& dir) { return read_segments_from_dir(dir); },
        [](StoredAudioSegment const& s) -> std::string const& { return s.metadata.recording_uuid; },
        [](StoredAudioSegment const& s) { return s.metadata.segment_index; });
}

// Audio whose size on disk differs from its metadata fails the whole call, as it does in
// get_all_segments().
Result<std::vector<StoredAudioSegmentMetadata>> get_all_segment_metadata(host::AppHandle const& app)
{
    return all_in_store<StoredAudioSegmentMetadata>(
        app, [](fs::path const& dir) { return check_segment_files_in_dir(dir); },
        [](StoredAudioSegmentMetadata const& m) -> std::string const& { return m.recording_uuid; },
        [](StoredAudioSegmentMetadata const& m) { return m.segment_index; });
}

// The id alone locates the files: `ab-1:000042` leads to 000042.pcm and 000042.json in the
// segments folder of ab-1. A segment already gone is success.
Result<void> delete_segment(host::AppHandle const& app, std::string_view id)
{
    auto parsed = parse_segment_id(id);
    if (!parsed)
        return std::unexpected(parsed.error());
    auto dir = recording_dir(app, parsed->first);
    if (!dir)
        return std::unexpected(dir.error());
    return delete_segment_files(*dir / "segments", parsed->second);
}

// Removes the folder with its segments, whatever the record's status; unlike
// delete_native_recording_if_no_segments_in_root() it does not look for audio first.
Result<void> delete_recording(host::AppHandle const& app, std::string_view recording_uuid)
{
    auto dir = recording_dir(app, recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    std::scoped_lock lock(store_mutex());
    return remove_recording_dir(*dir);
}

// ---- status markers ----

namespace {

// A marker on a recording of the app's store (the page's and the capture's markers), or of a
// storage root (the worker's: they never bring back a recording whose folder is gone). The
// identity is checked before its folder is looked up, so a bad identity says so first.
template<typename Locate, typename Build>
Result<std::string> marker_at(NativeRecordingStorageIdentity const& identity, Locate locate, bool only_if_present, Build build)
{
    if (auto valid = validate_identity(identity); !valid)
        return std::unexpected(valid.error());
    // locate may create folders, as recording_dir() does for `recordings`, or just join a path, as
    // recording_dir_from_storage_root() does.
    auto dir = locate(identity.recording_uuid);
    if (!dir)
        return std::unexpected(dir.error());
    return run_marker(*dir, identity, only_if_present, std::move(build));
}

// Can start a recording: when its folder does not exist yet, the write creates it along with a new
// record.
template<typename Build>
Result<std::string> marker_in_app(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity, Build build)
{
    return marker_at(identity, [&](std::string_view uuid) { return recording_dir(app, uuid); }, false, std::move(build));
}

template<typename Build>
Result<std::string> marker_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity, Build build)
{
    return marker_at(identity, [&](std::string_view uuid) { return recording_dir_from_storage_root(root, uuid); }, true, std::move(build));
}

// The time a kept record already holds in field, else fallback: the first one stays.
std::string first_time(std::optional<StoredRecording> const& kept, std::optional<std::string> StoredRecording::*field, std::string const& fallback)
{
    // With 10:00 kept and 10:05 as the fallback the answer is 10:00, so repeating a marker does
    // not move the time.
    return kept && (*kept).*field ? *((*kept).*field) : fallback;
}

// For markers whose answer means nothing to the caller; an error passes on unchanged.
Result<void> without_answer(Result<std::string> const& done)
{
    if (!done)
        return std::unexpected(done.error());
    return {};
}

}

Result<void> mark_active(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity)
{
    return without_answer(marker_in_app(app, identity, [](StoredRecording& r, auto const&, std::string const& now) {
        // Clears the traces of an earlier stop, so a recording made active again under the same
        // uuid does not look as if it were closing. created_at still comes from the kept record,
        // through rebuilt().
        r.status = "active";
        r.last_heartbeat_at = now;
        r.last_error.clear();
        r.stop_requested_at.reset();
        r.capture_closed_at.reset();
        r.expected_segment_count.reset();
        r.stop_manifest_declared_at.reset();
        return std::string();
    }));
}

// Answers with the first stop time, so a repeated request gets the same text unless mark_active()
// cleared it in between. A stored closing time and segment count stay as they were.
Result<std::string> mark_stop_requested(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity)
{
    return marker_in_app(app, identity, [](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        std::string const s = first_time(kept, &StoredRecording::stop_requested_at, now);
        r.status = "stop_requested";
        // A stored heartbeat is left alone here. A new record needs a value, since the field is
        // not optional and would otherwise be written as empty text.
        if (!kept)
            r.last_heartbeat_at = s;
        r.last_error.clear();
        r.stop_requested_at = s;
        return s;
    });
}

Result<std::string> mark_pending_stop(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity,
    std::uint64_t expected_segment_count, std::optional<std::string> stop_requested_at)
{
    return marker_in_app(app, identity, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        // The stored time wins, then the caller's, then now: with none stored and 10:00 passed in,
        // 10:00 is written.
        std::string const s = first_time(kept, &StoredRecording::stop_requested_at, stop_requested_at.value_or(now));
        r.status = "pending_stop";
        if (!kept)
            r.last_heartbeat_at = s;
        r.last_error.clear();
        r.stop_requested_at = s;
        // Unlike the stop time, this is set afresh by each call, and it is also the answer.
        r.capture_closed_at = now;
        r.expected_segment_count = expected_segment_count;
        return now;
    });
}

// Takes status and error as given, so an empty error clears the last one. The stop and capture
// fields stay as stored. When the folder is gone, the call succeeds and writes nothing.
Result<void> mark_status_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity, std::string_view status, std::string_view error)
{
    return without_answer(marker_in_root(root, identity, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        r.status = std::string(status);
        if (!kept)
            r.last_heartbeat_at = now;
        r.last_error = std::string(error);
        return std::string();
    }));
}

Result<void> mark_capture_failed_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity, std::string_view error,
    std::uint64_t expected_segment_count, std::optional<std::string> stop_requested_at)
{
    return without_answer(marker_in_root(root, identity, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        r.status = "failed";
        if (!kept)
            r.last_heartbeat_at = now;
        r.last_error = std::string(error);
        // Filled just when none is stored and the caller has one. With neither it stays none, so a
        // capture that failed without a stop request does not show one; mark_pending_stop() falls
        // back to now instead.
        if (!r.stop_requested_at && stop_requested_at)
            r.stop_requested_at = stop_requested_at;
        r.capture_closed_at = now;
        r.expected_segment_count = expected_segment_count;
        return std::string();
    }));
}

// Takes the folder and the closing time from the caller. capture_closed_at is written as given,
// not as now, and also serves as the stop time when neither the record nor the caller has one.
// last_error may hold text although the status is pending_stop.
Result<void> mark_capture_closed_in_dir(fs::path const& dir, NativeRecordingStorageIdentity const& identity, std::uint64_t expected_segment_count,
    std::optional<std::string> const& stop_requested_at, std::string const& capture_closed_at, std::string const& last_error)
{
    return without_answer(run_marker(dir, identity, true, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const&) {
        std::string const s = first_time(kept, &StoredRecording::stop_requested_at, stop_requested_at.value_or(capture_closed_at));
        r.status = "pending_stop";
        if (!kept)
            r.last_heartbeat_at = s;
        r.last_error = last_error;
        r.stop_requested_at = s;
        r.capture_closed_at = capture_closed_at;
        r.expected_segment_count = expected_segment_count;
        return std::string();
    }));
}

// On a stored record this moves the heartbeat and updatedAt and keeps the status, so a late beat
// does not undo a stop. With no record it writes a new one as active, creating the folder if
// needed, since only_if_present is false.
Result<void> touch_heartbeat_in_dir(fs::path const& dir, NativeRecordingStorageIdentity const& identity)
{
    return without_answer(run_marker(dir, identity, false, [](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        if (!kept)
            r.status = "active";
        r.last_heartbeat_at = now;
        return std::string();
    }));
}

// Answers with the time of the first declaration, so repeated calls agree. When the folder is
// gone, the answer is the current time and nothing is written.
Result<std::string> mark_stop_manifest_declared_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity)
{
    return marker_in_root(root, identity, [](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        std::string const d = first_time(kept, &StoredRecording::stop_manifest_declared_at, now);
        r.status = "pending_stop";
        if (!kept)
            r.last_heartbeat_at = now;
        r.last_error.clear();
        r.stop_manifest_declared_at = d;
        return d;
    });
}

}
