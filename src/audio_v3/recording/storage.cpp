/*
 * Stores each recording as a directory of numbered segment files, a JSON manifest and optionally a
 * delivery context, and cleans up that store at start-up. Reads go through read_store_file, which
 * bounds the size and refuses links; writes replace whole files atomically, and manifest changes
 * hold a lock per directory. A RecordingStorage handle creates the directory and writes each
 * segment before the manifest that counts it, while the free functions work on a bare path. At
 * start-up sweep_store_leftovers has to run before purge_orphan_recordings, which keeps or deletes
 * an interrupted recording by whether a delivery context is there.
 */
#include "audio_v3/recording/storage.hpp"

#include "recording_shared/format.hpp"
#include "recording_shared/store_failure.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nuvra::audio_v3::recording {

namespace {

constexpr std::string_view kSegmentSuffix = ".wav";
constexpr std::size_t kMinSegmentDigits = 6;
constexpr std::string_view kResolvePrefix = recording_shared::lead_of(recording_shared::StoreFailure::DataDirUnresolved);

auto logger() { return support::log::get("nuvra::audio_v3::recording::storage"); }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Owns one file descriptor and closes it once; a negative value means none. Constructing it leaves
// errno alone, which is why callers can test errno right after an open that failed.
class FdHandle {
public:
    explicit FdHandle(int fd)
        : m_fd(fd)
    {
    }
    ~FdHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdHandle(FdHandle const&) = delete;
    FdHandle& operator=(FdHandle const&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// The largest files the store reads: JSON files are a few hundred bytes, segments a header
// and ten seconds of PCM. Anything larger is not ours and is refused before it is read.
constexpr std::uint64_t kMaxJsonFileBytes = 64 * 1024;
constexpr std::uint64_t kMaxSegmentFileBytes = recording_shared::kWavHeaderBytes + recording_shared::kSegmentBytes;

// The permanent flag travels on into StoreReadError and SegmentReadError, so a caller can tell an
// entry that will never be readable from a failure worth another try.
struct FileProblem {
    std::string text;
    bool permanent { false }; // the entry can never be read as a file of the store
};

// The whole regular file name inside dir, opened through open_store_dir without following
// a link; nullopt when the file (or dir) does not exist. Never blocks on a FIFO and never
// reads more than max_bytes.
std::expected<std::optional<std::string>, FileProblem> read_store_file(std::filesystem::path const& dir, std::string const& name, std::uint64_t max_bytes)
{
    FdHandle directory(recording_shared::open_store_dir(dir));
    if (!directory.valid()) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return std::unexpected(FileProblem { recording_shared::store_dir_error_text(errno) });
    }
    // Opening relative to the directory's descriptor keeps the lookup in the directory that was
    // opened, even if its path is renamed meanwhile. O_NONBLOCK makes the open of a FIFO return at
    // once, so that the type check below can refuse it.
    FdHandle file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        if (errno == ELOOP)
            return std::unexpected(FileProblem { "the file is a symbolic link", true });
        // ENXIO is what opening a socket file gives, and such an entry never becomes readable.
        return std::unexpected(FileProblem { recording_shared::os_error_text(errno), errno == ENXIO });
    }
    struct stat st { };
    if (::fstat(file.get(), &st) != 0)
        return std::unexpected(FileProblem { recording_shared::os_error_text(errno) });
    if (!S_ISREG(st.st_mode))
        return std::unexpected(FileProblem { "not a regular file", true });
    // A size of exactly max_bytes passes. The check comes before the first read, so an oversized
    // file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(FileProblem { fmt::format("the file holds {} bytes, more than the {} it can have", st.st_size, max_bytes), true });
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(FileProblem { recording_shared::os_error_text(errno) });
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_bytes) // grew since fstat
            return std::unexpected(FileProblem { fmt::format("the file holds more than the {} bytes it can have", max_bytes), true });
    }
    return std::optional<std::string> { std::move(content) };
}

// The index of a canonical segment file name, or nullopt.
std::optional<std::uint64_t> parse_segment_file_name(std::string_view name)
{
    if (!name.ends_with(kSegmentSuffix))
        return std::nullopt;
    auto stem = name.substr(0, name.size() - kSegmentSuffix.size());
    // Six digits are the minimum, not the limit: index 1000000 gives the valid name "1000000.wav"
    // with seven.
    if (stem.size() < kMinSegmentDigits)
        return std::nullopt;
    if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), index);
    if (ec != std::errc {} || end != stem.data() + stem.size())
        return std::nullopt;
    // "0000001.wav" would also be index 1, but reads and deletes by index reach only
    // "000001.wav": such a name is not ours and is not listed.
    if (segment_file_name(index) != name)
        return std::nullopt;
    return index;
}

// Looks at the entry itself, so a dangling symbolic link counts as existing. err is written only
// on failure, which lets a caller tell an absent entry from one that could not be checked.
bool path_exists_nofollow(std::filesystem::path const& path, int& err)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    err = errno;
    return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One lock per recording directory for every change of its manifest in this process: the
// disk writer, the recorder's teardown and cancel, the delivery pass and the start-up pass
// each read, change and write the file whole under it, so none undoes another's change.
std::shared_ptr<std::mutex> manifest_lock(std::filesystem::path const& dir)
{
    static std::mutex registry_lock;
    // Weak pointers let a lock die with its last user, while callers that overlap get the same
    // mutex. A caller has to keep the returned pointer for as long as it holds the lock.
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    // Two spellings of one directory must give one key: "/r/./a/" and "/r/a" both become "/r/a".
    // Links are not resolved.
    std::string key = dir.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    std::lock_guard guard(registry_lock);
    auto& slot = registry[key];
    if (auto held = slot.lock())
        return held;
    auto made = std::make_shared<std::mutex>();
    slot = made;
    // Drops dead entries only once the map has grown past 64; the slot just filled survives
    // because made still holds its mutex.
    if (registry.size() > 64)
        std::erase_if(registry, [](auto const& entry) { return entry.second.expired(); });
    return made;
}

// The caller must hold manifest_lock(dir). The mutex is not recursive, so code already under it
// has to use this and not write_manifest_file, which would take it again.
std::expected<void, std::string> write_manifest_unlocked(std::filesystem::path const& dir, RecordingManifest const& manifest)
{
    auto text = serialize_manifest(manifest);
    if (!text)
        return std::unexpected(fmt::format("Failed to serialize manifest: {}", text.error()));
    return recording_shared::write_file_atomic(dir, kManifestFileName, std::string_view(*text));
}

// Reads, changes and rewrites the manifest as one step under the lock. A missing manifest is an
// error with the caller's text, so this never creates one; the file is rewritten even when change
// leaves it as it was.
template<typename Change>
std::expected<void, std::string> update_manifest(std::filesystem::path const& dir, std::string_view missing_text, Change change)
{
    auto lock = manifest_lock(dir);
    std::lock_guard guard(*lock);
    auto manifest = NUVRA_TRY_VALUE(read_manifest(dir));
    if (!manifest)
        return std::unexpected(std::string(missing_text));
    change(*manifest);
    return write_manifest_unlocked(dir, *manifest);
}

}

std::uint64_t now_epoch_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<std::filesystem::path, std::string> storage_root(host::AppHandle const& app)
{
    auto data = app.app_data_dir();
    if (!data) {
        // The host may already phrase the error in our words; never say it twice.
        if (std::string_view(data.error()).starts_with(kResolvePrefix))
            return std::unexpected(data.error());
        return std::unexpected(recording_shared::store_failure_text(recording_shared::StoreFailure::DataDirUnresolved, data.error()));
    }
    return *data / std::string(kStorageRelativeRoot);
}

// The allowed characters contain neither dot nor slash, so an id can only name a direct child of
// the root. list_recording_ids_in_root filters by the same rule, which hides folders with other
// names from the passes built on it.
std::expected<void, std::string> validate_recording_id(std::string_view recording_id)
{
    if (recording_id.empty() || recording_id.size() > kMaxRecordingIdLength)
        return std::unexpected(std::string("Invalid recording id: empty or too long."));
    for (char c : recording_id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return std::unexpected(std::string("Invalid recording id: forbidden characters."));
    }
    return {};
}

std::expected<std::filesystem::path, std::string> recording_dir_path(host::AppHandle const& app, std::string_view recording_id)
{
    NUVRA_TRY(validate_recording_id(recording_id));
    auto root = NUVRA_TRY_VALUE(storage_root(app));
    return root / std::string(recording_id);
}

// Six digits are a minimum width: 7 gives "000007.wav". parse_segment_file_name accepts a name
// only if this function would produce it, so changing the format hides the files already stored.
std::string segment_file_name(std::uint64_t segment_index) { return fmt::format("{:06}{}", segment_index, kSegmentSuffix); }

// RecordingStorage

RecordingStorage::RecordingStorage(std::filesystem::path dir, std::string recording_id, std::uint64_t created_at_ms)
    : m_created_at_ms(created_at_ms)
    , m_dir(std::move(dir))
    , m_recording_id(std::move(recording_id))
{
}

std::expected<RecordingStorage, std::string> RecordingStorage::create(host::AppHandle const& app, std::string_view recording_id)
{
    NUVRA_TRY(validate_recording_id(recording_id));
    auto root = NUVRA_TRY_VALUE(storage_root(app));
    return create_in(root, recording_id, now_epoch_ms());
}

// The directory may exist already, holding only a delivery context, since write_delivery_context
// makes it too; a manifest or a segment in it means the id is taken.
std::expected<RecordingStorage, std::string> RecordingStorage::create_in(
    std::filesystem::path const& root, std::string_view recording_id, std::uint64_t created_at_ms)
{
    NUVRA_TRY(validate_recording_id(recording_id));
    auto dir = root / std::string(recording_id);

    // Reusing a directory would mix an earlier recording's audio into this one, or
    // overwrite the manifest of audio not yet delivered.
    int err = 0;
    if (path_exists_nofollow(dir / std::string(kManifestFileName), err))
        return std::unexpected(std::string("A recording with this id already exists."));
    auto segments = NUVRA_TRY_VALUE(list_segment_files_in_dir(dir));
    if (!segments.empty())
        return std::unexpected(std::string("A recording with this id already exists."));

    // Has to be asked before the directory is made, as the failure paths remove only what this
    // call created.
    bool const existed = path_exists_nofollow(dir, err);
    if (auto made = recording_shared::create_private_dir_all(dir); !made) {
        if (!existed)
            (void)remove_recording_dir(dir);
        return std::unexpected(made.error());
    }
    RecordingStorage storage(dir, std::string(recording_id), created_at_ms);
    if (auto written = storage.write_manifest(RecordingStatus::Recording); !written) {
        // No directory without a manifest stays behind: one made here goes again, and one
        // that held delivery.json already is left as it was found.
        if (!existed)
            (void)remove_recording_dir(dir);
        return std::unexpected(written.error());
    }
    return storage;
}

RecordingManifest RecordingStorage::manifest(RecordingStatus status) const
{
    return RecordingManifest {
        .recording_id = m_recording_id,
        .status = status,
        .created_at_ms = m_created_at_ms,
        .segment_count = m_segment_count,
        .lost_segment_count = m_lost_segment_count,
        .lost_buffer_count = m_lost_buffer_count,
        .loss_reported = m_loss_reported,
    };
}

std::expected<void, std::string> RecordingStorage::write_manifest(RecordingStatus status)
{
    // A read-modify-write like every other change: the handle adds what it counted since
    // its last write and raises the segment count, and keeps what others wrote meanwhile (a
    // "blocked" or "cancelled" status, loss_reported, lost buffers added by the recorder).
    auto lock = manifest_lock(m_dir);
    std::lock_guard guard(*lock);
    RecordingManifest next = manifest(status);
    // With no readable manifest on disk, the handle's own totals are written as they are.
    if (auto current = read_manifest(m_dir); current && *current) {
        RecordingManifest const& found = **current;
        next.created_at_ms = found.created_at_ms;
        next.segment_count = std::max(found.segment_count, m_segment_count);
        // Only the part not yet written is added: with 5 lost segments on disk, 3 counted by the
        // handle and 2 of those written before, the result is 5 + 1 = 6.
        next.lost_segment_count = saturating_add(found.lost_segment_count, m_lost_segment_count - m_written_lost_segment_count);
        next.lost_buffer_count = saturating_add(found.lost_buffer_count, m_lost_buffer_count - m_written_lost_buffer_count);
        next.loss_reported = found.loss_reported;
        bool const settled = found.status == RecordingStatus::Blocked || found.status == RecordingStatus::Cancelled;
        // A recording blocked or cancelled meanwhile is not turned back into a running or stopped
        // one; through this handle only a cancel replaces a block.
        if (settled && status != RecordingStatus::Cancelled)
            next.status = found.status;
    }
    auto written = write_manifest_unlocked(m_dir, next);
    // A failed write leaves these marks alone, so the next call adds the same counts again instead
    // of losing them.
    if (written) {
        m_written_lost_segment_count = m_lost_segment_count;
        m_written_lost_buffer_count = m_lost_buffer_count;
    }
    return written;
}

// Places the file first and the manifest second, so the manifest does not count a segment before
// its file is there. m_segment_in_place tells afterwards whether the file landed, even when the
// call returns an error.
std::expected<void, std::string> RecordingStorage::write_segment(std::uint64_t segment_index, std::span<std::uint8_t const> bytes)
{
    m_segment_in_place = false;
    auto placed = recording_shared::write_file_atomic_checked(m_dir, segment_file_name(segment_index), bytes);
    if (!placed && !placed.error().in_place)
        return std::unexpected(std::move(placed.error().text));
    // The file is there (at worst its directory entry is not yet flushed): count it. An
    // index of u64 max cannot be followed by another segment; keep the count at max.
    m_segment_in_place = true;
    // The count is the highest index plus one, not the number of files: writing index 4 gives 5,
    // and rewriting index 2 then leaves it at 5.
    m_segment_count = std::max(m_segment_count, saturating_add(segment_index, 1));
    auto manifest_written = write_manifest(RecordingStatus::Recording);
    if (!placed && !manifest_written)
        return std::unexpected(std::move(placed.error().text));
    // The manifest's own directory flush made the segment's entry durable too.
    return manifest_written;
}

// JSON files

std::expected<std::optional<RecordingManifest>, StoreReadError> read_manifest_checked(std::filesystem::path const& dir)
{
    // A missing file is an empty optional, not an error; a file that does not parse is a permanent
    // failure, because reading it again gives the same bytes.
    auto text = read_store_file(dir, std::string(kManifestFileName), kMaxJsonFileBytes);
    if (!text)
        return std::unexpected(StoreReadError { fmt::format("Failed to read manifest: {}", text.error().text), text.error().permanent });
    if (!*text)
        return std::optional<RecordingManifest> {};
    auto manifest = parse_manifest(**text);
    if (!manifest)
        return std::unexpected(StoreReadError { fmt::format("Failed to parse manifest: {}", manifest.error()), true });
    return std::optional<RecordingManifest> { std::move(*manifest) };
}

std::expected<std::optional<RecordingManifest>, std::string> read_manifest(std::filesystem::path const& dir)
{
    auto manifest = read_manifest_checked(dir);
    if (!manifest)
        return std::unexpected(std::move(manifest.error().message));
    return std::move(*manifest);
}

// Replaces the manifest whole and merges nothing from disk, unlike
// RecordingStorage::write_manifest, so the caller's copy must already hold what others wrote.
std::expected<void, std::string> write_manifest_file(std::filesystem::path const& dir, RecordingManifest const& manifest)
{
    auto lock = manifest_lock(dir);
    std::lock_guard guard(*lock);
    return write_manifest_unlocked(dir, manifest);
}

std::expected<std::optional<DeliveryContext>, StoreReadError> read_delivery_context_checked(std::filesystem::path const& dir)
{
    auto text = read_store_file(dir, std::string(kDeliveryFileName), kMaxJsonFileBytes);
    if (!text)
        return std::unexpected(StoreReadError { fmt::format("Failed to read delivery context: {}", text.error().text), text.error().permanent });
    if (!*text)
        return std::optional<DeliveryContext> {};
    auto context = parse_delivery_context(**text);
    if (!context)
        return std::unexpected(StoreReadError { fmt::format("Failed to parse delivery context: {}", context.error()), true });
    return std::optional<DeliveryContext> { std::move(*context) };
}

std::expected<std::optional<DeliveryContext>, std::string> read_delivery_context(std::filesystem::path const& dir)
{
    auto context = read_delivery_context_checked(dir);
    if (!context)
        return std::unexpected(std::move(context.error().message));
    return std::move(*context);
}

// Makes the directory if needed, so the context can be stored before the recording itself is
// created; create_in accepts such a directory.
std::expected<void, std::string> write_delivery_context(std::filesystem::path const& dir, DeliveryContext const& context)
{
    auto text = serialize_delivery_context(context);
    if (!text)
        return std::unexpected(fmt::format("Failed to serialize delivery context: {}", text.error()));
    if (auto made = recording_shared::create_private_dir_all(dir); !made)
        return made;
    return recording_shared::write_file_atomic(dir, kDeliveryFileName, std::string_view(*text));
}

// Segments

std::expected<std::vector<SegmentFile>, std::string> list_segment_files_in_dir(std::filesystem::path const& dir)
{
    std::vector<SegmentFile> files;
    FdHandle directory(recording_shared::open_store_dir(dir));
    if (!directory.valid()) {
        if (errno == ENOENT)
            return files;
        return std::unexpected(recording_shared::store_failure_text(recording_shared::StoreFailure::RecordingDirUnreadable, recording_shared::store_dir_error_text(errno)));
    }
    DirHandle handle(::fdopendir(directory.get()));
    if (!handle)
        return std::unexpected(recording_shared::store_failure_text(recording_shared::StoreFailure::RecordingDirUnreadable, recording_shared::os_error_text(errno)));
    // fdopendir has taken over the descriptor, so the handle must let go or it would be closed
    // twice; after a failure above it is still the handle's to close.
    directory.release();
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(fmt::format("Failed to read dir entry: {}", recording_shared::os_error_text(errno)));
            break;
        }
        auto index = parse_segment_file_name(entry->d_name);
        if (!index)
            continue;
        struct stat st { };
        // Looks at the entry without following a link. Its type is not checked here;
        // read_store_file refuses anything but a regular file when the segment is read.
        if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Deleted since the directory was read (the delivery pass runs concurrently
            // with listing commands): simply no longer there.
            if (errno == ENOENT)
                continue;
            return std::unexpected(fmt::format("Failed to read segment metadata: {}", recording_shared::os_error_text(errno)));
        }
        files.push_back({ *index, static_cast<std::uint64_t>(st.st_size) });
    }
    // Directory order is arbitrary, and finalize_interrupted takes the last element as the highest
    // index.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.segment_index < b.segment_index; });
    return files;
}

std::expected<std::vector<std::uint8_t>, SegmentReadError> read_segment_for_delivery(std::filesystem::path const& dir, std::uint64_t segment_index)
{
    auto content = read_store_file(dir, segment_file_name(segment_index), kMaxSegmentFileBytes);
    if (!content)
        return std::unexpected(SegmentReadError { fmt::format("Failed to read segment {}: {}", segment_index, content.error().text), content.error().permanent });
    if (!*content)
        return std::unexpected(SegmentReadError { fmt::format("Failed to read segment {}: {}", segment_index, recording_shared::os_error_text(ENOENT)), false });
    return std::vector<std::uint8_t>((*content)->begin(), (*content)->end());
}

std::expected<std::vector<std::uint8_t>, std::string> read_segment_file_in_dir(std::filesystem::path const& dir, std::uint64_t segment_index)
{
    auto content = read_segment_for_delivery(dir, segment_index);
    if (!content)
        return std::unexpected(std::move(content.error().message));
    return std::move(*content);
}

// Deleting what is already gone, be it the file or the whole directory, succeeds, so the call can
// be repeated.
std::expected<void, std::string> delete_segment_file_in_dir(std::filesystem::path const& dir, std::uint64_t segment_index)
{
    FdHandle directory(recording_shared::open_store_dir(dir));
    if (!directory.valid()) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(fmt::format("Failed to delete segment {}: {}", segment_index, recording_shared::store_dir_error_text(errno)));
    }
    if (::unlinkat(directory.get(), segment_file_name(segment_index).c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("Failed to delete segment {}: {}", segment_index, recording_shared::os_error_text(errno)));
    return {};
}

// Renames within the directory, so the bytes are kept while the longer name no longer parses as a
// segment: "000004.wav" plus the suffix drops out of the listing and of delete_all_segment_files.
// A missing file is an error here, in contrast to deletion.
std::expected<void, std::string> set_aside_segment_file(std::filesystem::path const& dir, std::uint64_t segment_index)
{
    FdHandle directory(recording_shared::open_store_dir(dir));
    if (!directory.valid())
        return std::unexpected(fmt::format("Failed to set aside segment {}: {}", segment_index, recording_shared::store_dir_error_text(errno)));
    auto const name = segment_file_name(segment_index);
    auto const aside = name + std::string(kUndeliverableSuffix);
    if (::renameat(directory.get(), name.c_str(), directory.get(), aside.c_str()) != 0)
        return std::unexpected(fmt::format("Failed to set aside segment {}: {}", segment_index, recording_shared::os_error_text(errno)));
    return {};
}

// Stops at the first failure, and what was deleted by then stays deleted. A file that vanished
// after the listing still counts.
std::expected<std::uint64_t, std::string> delete_all_segment_files(std::filesystem::path const& dir)
{
    auto files = NUVRA_TRY_VALUE(list_segment_files_in_dir(dir));
    std::uint64_t deleted = 0;
    for (auto const& file : files) {
        NUVRA_TRY(delete_segment_file_in_dir(dir, file.segment_index));
        ++deleted;
    }
    return deleted;
}

// Recordings

std::expected<void, std::string> mark_delivery_halted(std::filesystem::path const& dir, std::string_view reason)
{
    support::json::Json record = support::json::Json::object();
    record["reason"] = std::string(reason);
    return recording_shared::write_file_atomic(dir, kDeliveryHaltedFileName, std::string_view(support::json::dump(record)));
}

bool is_delivery_halted(std::filesystem::path const& dir)
{
    int err = 0;
    // Any error other than plain absence counts as halted: with EACCES, for instance, the answer
    // is true, so a marker that cannot be checked is not taken for a missing one.
    return path_exists_nofollow(dir / std::string(kDeliveryHaltedFileName), err) || (err != ENOENT && err != ENOTDIR);
}

std::expected<std::vector<std::string>, std::string> list_recording_ids_in_root(std::filesystem::path const& root)
{
    std::vector<std::string> ids;
    DirHandle handle(::opendir(root.c_str()));
    if (!handle) {
        if (errno == ENOENT)
            return ids;
        return std::unexpected(recording_shared::store_failure_text(recording_shared::StoreFailure::StorageRootUnreadable, recording_shared::os_error_text(errno)));
    }
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(fmt::format("Failed to read storage root entry: {}", recording_shared::os_error_text(errno)));
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !validate_recording_id(name))
            continue;
        // A symbolic link has its own type and so is left out, even when it leads to a directory.
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems leave the type out of the entry.
            struct stat st { };
            if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return std::unexpected(fmt::format("Failed to read entry type: {}", recording_shared::os_error_text(errno)));
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir)
            ids.emplace_back(name);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Overwrites whatever status is there. A handle still writing keeps it, since
// RecordingStorage::write_manifest does not replace Cancelled.
std::expected<void, std::string> mark_recording_cancelled(std::filesystem::path const& dir)
{
    return update_manifest(dir, "Cannot cancel recording: manifest is missing.", [](RecordingManifest& m) { m.status = RecordingStatus::Cancelled; });
}

std::expected<void, std::string> mark_recording_blocked(std::filesystem::path const& dir)
{
    return update_manifest(dir, "Cannot block recording: manifest is missing.", [](RecordingManifest& m) { m.status = RecordingStatus::Blocked; });
}

// raise_lost_segment_count and finalize_interrupted clear this flag again when they record further
// loss.
std::expected<void, std::string> mark_capture_loss_reported(std::filesystem::path const& dir)
{
    return update_manifest(dir, "Cannot mark capture loss reported: manifest is missing.", [](RecordingManifest& m) { m.loss_reported = true; });
}

// Sets a floor instead of adding, so repeating the call changes nothing: from 2, n = 5 stores 5
// and gives true, and a second call with 5 gives false. A raise clears loss_reported, because what
// was reported earlier no longer covers the loss.
std::expected<bool, std::string> raise_lost_segment_count(std::filesystem::path const& dir, std::uint64_t n)
{
    bool changed = false;
    auto updated = update_manifest(dir, "Cannot count lost segments: manifest is missing.", [&](RecordingManifest& m) {
        if (m.lost_segment_count >= n)
            return;
        m.lost_segment_count = n;
        m.loss_reported = false;
        changed = true;
    });
    if (!updated)
        return std::unexpected(std::move(updated.error()));
    return changed;
}

// Adds on each call, so a caller must not repeat one that succeeded: two calls with 2 add 4. Zero
// returns before the manifest is read, and thus succeeds even without one.
std::expected<void, std::string> add_lost_buffer_count(std::filesystem::path const& dir, std::uint64_t n)
{
    if (n == 0)
        return {};
    return update_manifest(dir, "Cannot add lost buffers: manifest is missing.",
        [n](RecordingManifest& m) { m.lost_buffer_count = saturating_add(m.lost_buffer_count, n); });
}

// Deletes recursively without following links; a directory already gone counts as removed.
std::expected<void, std::string> remove_recording_dir(std::filesystem::path const& dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("Failed to remove recording dir: {}", recording_shared::os_error_text(ec.value())));
    return {};
}

// Start-up pass

namespace {

// Turns a manifest left at Recording by an ended process into a stopped one. It writes the copy
// the caller read and does not read again under the lock, so nothing else may change the manifest
// in between.
std::expected<void, std::string> finalize_interrupted(std::filesystem::path const& dir, RecordingManifest manifest)
{
    auto lock = manifest_lock(dir);
    std::lock_guard guard(*lock);
    auto files = NUVRA_TRY_VALUE(list_segment_files_in_dir(dir));
    // A process can end after placing a segment but before counting it: with count 7 in the
    // manifest and 000007.wav on disk, the result is 8. The larger value wins because the highest
    // segments may already have been deleted.
    if (!files.empty())
        manifest.segment_count = std::max(manifest.segment_count, saturating_add(files.back().segment_index, 1));
    manifest.status = RecordingStatus::Stopped;
    // The audio the writer held but had not yet cut into a segment is gone.
    manifest.lost_buffer_count = saturating_add(manifest.lost_buffer_count, 1);
    manifest.loss_reported = false;
    return write_manifest_unlocked(dir, manifest);
}

}

// Status Recording at start-up means the process ended before it could stop the recording. A
// failure on one recording is logged and the loop goes on, so a damaged folder does not hold up
// the rest.
OrphanPassResult purge_orphan_recordings(std::filesystem::path const& root)
{
    OrphanPassResult result;
    auto ids = list_recording_ids_in_root(root);
    if (!ids) {
        logger()->warn("audio_v3 startup purge: cannot list storage root: {}", ids.error());
        return result;
    }
    for (auto const& id : *ids) {
        if (!validate_recording_id(id))
            continue;
        auto dir = root / id;
        auto manifest = read_manifest(dir);
        if (!manifest) {
            logger()->warn("audio_v3 startup purge: manifest read failed for {}: {}", id, manifest.error());
            continue;
        }
        if (!*manifest)
            continue; // no recording; the sweep before this pass took what a failed start leaves
        if ((*manifest)->status != RecordingStatus::Recording)
            continue;

        int err = 0;
        // Only a definite ENOENT counts as not attached. If the check itself fails, the recording
        // is finalized and not deleted.
        bool attached = path_exists_nofollow(dir / std::string(kDeliveryFileName), err) || err != ENOENT;
        if (attached) {
            // Attached to a service session: deliver what was captured instead of deleting it.
            if (auto done = finalize_interrupted(dir, **manifest); !done) {
                logger()->warn("audio_v3 startup recovery: failed to finalize {}: {}", id, done.error());
                continue;
            }
            ++result.recovered;
            continue;
        }
        if (auto removed = remove_recording_dir(dir); !removed) {
            logger()->warn("audio_v3 startup purge: failed to remove orphan {}: {}", id, removed.error());
            continue;
        }
        ++result.removed;
    }
    return result;
}

// Start-up sweep

namespace {

// Whether the process that wrote a temporary file named "<name>.<pid>-<n>.partial" may
// still run. A name without a pid (older builds) has no owner.
bool temporary_may_be_owned(std::string_view name)
{
    // Requires that name ends in the suffix, which the sweep tests first.
    // "delivery.json.4242-7.partial" gives the tag "4242-7" and pid 4242; "delivery.json.partial"
    // gives the tag "json", which has no dash and so no owner.
    name.remove_suffix(recording_shared::kPartialSuffix.size());
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    auto tag = name.substr(dot + 1);
    auto dash = tag.find('-');
    if (dash == std::string_view::npos)
        return false;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(tag.data(), tag.data() + dash, pid);
    // Zero and negative values are refused because kill would take them as process groups.
    if (ec != std::errc {} || end != tag.data() + dash || pid <= 0)
        return false;
    // Signal 0 only tests whether the process exists, and EPERM means it does, under another user.
    // A pid since reused by another process also counts, which leaves the file for a later start.
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

// A delivery context whose atomic write was cut short after its bytes were written but
// before the rename: the page had declared the recording to the service by then, so the
// context is put in place (flushed first) rather than lost with its temporary file.
bool put_back_delivery_context(int directory, std::string const& name)
{
    FdHandle file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0
        || static_cast<std::uint64_t>(st.st_size) > kMaxJsonFileBytes)
        return false;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // A write cut short in its bytes shows as text that does not parse; the file then stays where
    // it is for the caller to remove.
    if (::pread(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) || !parse_delivery_context(text))
        return false;
    // The bytes are flushed before the rename, so that after a power loss the final name does not
    // stand for an empty or partial file. Flushing the directory afterwards is best effort.
    if (::fsync(file.get()) != 0 || ::renameat(directory, name.c_str(), directory, std::string(kDeliveryFileName).c_str()) != 0)
        return false;
    (void)::fsync(directory);
    return true;
}

}

// Works folder by folder: it puts back or deletes stale temporary files, then removes the folder
// if nothing of a recording is left in it. A problem in one folder does not stop the others.
SweepResult sweep_store_leftovers(std::filesystem::path const& root)
{
    SweepResult result;
    auto ids = list_recording_ids_in_root(root);
    if (!ids)
        return result; // the orphan pass that follows says so
    for (auto const& id : *ids) {
        FdHandle directory(recording_shared::open_store_dir(root / id));
        if (!directory.valid())
            continue; // not a real folder of ours: not ours to clean either
        std::vector<std::string> names;
        {
            // closedir closes the descriptor it was given, and directory is still needed for the
            // calls below, hence the copy.
            int copy = ::dup(directory.get());
            DirHandle handle(copy >= 0 ? ::fdopendir(copy) : nullptr);
            if (!handle) {
                if (copy >= 0)
                    ::close(copy);
                continue;
            }
            // Changing a folder while reading it could skip entries or repeat them, so the names
            // are gathered before anything is renamed or removed.
            while (dirent* entry = ::readdir(handle.get())) {
                std::string_view name(entry->d_name);
                if (name != "." && name != "..")
                    names.emplace_back(name);
            }
        }
        std::vector<std::string> kept;
        bool has_context = std::ranges::find(names, kDeliveryFileName) != names.end();
        for (auto const& name : names) {
            struct stat st { };
            bool const temporary = std::string_view(name).ends_with(recording_shared::kPartialSuffix)
                && ::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
            // An existing delivery.json wins, and of several leftovers only the first usable one
            // is put back; the others without a live owner are deleted below.
            if (temporary && !temporary_may_be_owned(name) && !has_context && name.starts_with(fmt::format("{}.", kDeliveryFileName))
                && put_back_delivery_context(directory.get(), name)) {
                has_context = true;
                ++result.contexts;
                kept.emplace_back(kDeliveryFileName);
                continue;
            }
            if (temporary && !temporary_may_be_owned(name)) {
                if (::unlinkat(directory.get(), name.c_str(), 0) == 0) {
                    ++result.temporaries;
                    continue;
                }
                logger()->warn("audio_v3 startup sweep: cannot remove {} of {}: {}", name, id, recording_shared::os_error_text(errno));
            }
            // Also reached by temporaries with a possibly live owner and by those that could not
            // be deleted, so both keep the folder in place.
            kept.push_back(name);
        }

        // At start-up no recording of ours is starting, so a folder holding only
        // delivery.json is one whose start never came or failed half-way.
        bool remove = kept.empty();
        if (kept.size() == 1 && kept[0] == kDeliveryFileName) {
            struct stat st { };
            // A link or directory of that name is not a context the store wrote, so the folder
            // stays.
            remove = ::fstatat(directory.get(), kept[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!remove)
            continue;
        if (!kept.empty() && ::unlinkat(directory.get(), kept[0].c_str(), 0) != 0) {
            logger()->warn("audio_v3 startup sweep: cannot remove {} of {}: {}", kept[0], id, recording_shared::os_error_text(errno));
            continue;
        }
        // rmdir never follows a link and fails on a folder that filled up meanwhile.
        if (::rmdir((root / id).c_str()) == 0)
            ++result.folders;
        else
            logger()->warn("audio_v3 startup sweep: cannot remove folder {}: {}", id, recording_shared::os_error_text(errno));
    }
    return result;
}

}
