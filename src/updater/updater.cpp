/*
 * Takes an update from the release host to the installed program: check fetches the manifest and
 * picks a newer release, download stores its archive in a file and verifies the signature, and
 * install puts it in place. Both fetches go through get, which follows redirects itself and
 * demands https at each hop. The downloaded file belongs to a DownloadFile, which holds a lock on
 * it and deletes it at the end of its life. That lock tells sweep_old_downloads, run by create,
 * which files are still in use.
 */
#include "updater/updater.hpp"

#include "support/app_data_dir.hpp"
#include "support/file_io.hpp"
#include "support/http/url_policy.hpp"
#include "support/try.hpp"
#include "updater/archive.hpp"
#include "updater/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::updater {

namespace http = support::http;

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for a negative char.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> header(http::Headers const& headers, std::string_view name)
{
    for (auto const& h : headers)
        if (equals_ignoring_case(h.name, name))
            return h.value;
    return std::nullopt;
}

// "https://host[:port]" of an https URL.
std::string origin_of(std::string_view url)
{
    auto start = url.find("://");
    if (start == std::string_view::npos)
        return {};
    auto end = url.find_first_of("/?#", start + 3);
    return std::string(url.substr(0, end));
}

// Handles three forms of Location: "//host/x" gets https, "/x" keeps the origin of the URL that
// redirected, and anything else is taken as a full address. A relative path such as "next/x" thus
// fails the https test below and is refused.
std::expected<std::string, std::string> resolve_redirect(std::string_view from, std::string_view location, std::string_view what)
{
    std::string target;
    if (location.starts_with("//"))
        target = "https:" + std::string(location);
    else if (location.starts_with("/"))
        target = origin_of(from) + std::string(location);
    else
        target = std::string(location);
    auto lower = target.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lower.starts_with("https://"))
        return std::unexpected(fmt::format("the release host redirected the {} to an address that is not https; it was not followed", what));
    return target;
}

constexpr int kMaxRedirects = 5;
constexpr std::string_view kDownloadPrefix = ".nuvra-update-download-";

// The user's own cache folder, private to them; the temp folder when it cannot be made.
std::filesystem::path default_download_dir()
{
    std::error_code ec;
    if (auto cache = support::resolve_app_cache_dir()) {
        auto dir = *cache / "updates";
        std::filesystem::create_directories(dir, ec);
        if (!ec && ::chmod(dir.c_str(), 0700) == 0)
            return dir;
    }
    return std::filesystem::temp_directory_path(ec);
}

// Downloads whose writer is gone. A live download's file is locked (flock) by its writer
// for as long as it is in use: a lock crosses PID namespaces, which a pid in the name
// does not (another namespace's live process looks dead to kill(pid, 0)).
void sweep_old_downloads(std::filesystem::path const& dir)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto const& path = it->path();
        if (!path.filename().string().starts_with(kDownloadPrefix))
            continue;
        // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps open from
        // hanging on a FIFO before fstat can tell that it is no regular file.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {
        }, named {};
        // Locked: in use. The lock taken, the name is removed only if it is still this file.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

// A new download file in dir, open for writing, with its lock held through a second
// descriptor (the lock stays when the writing one is closed). A sweep that removed the
// name between its creation and the lock is noticed, and another name taken.
std::expected<std::pair<int, DownloadFile>, std::string> create_download_file(std::filesystem::path const& dir)
{
    // Another name is tried when a sweep got to the new file first, either holding its lock or
    // having removed its name. After five such losses in a row the download fails.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string name = (dir / fmt::format("{}XXXXXX", kDownloadPrefix)).string();
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(fmt::format("the update could not be written to {}: {}", dir.string(), std::strerror(errno)));
        // flock belongs to the open file description, which both descriptors share. Closing fd
        // after the last write therefore leaves the lock in place until lock_fd is closed too.
        int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        struct stat opened {
        }, named {};
        // The path must still lead to the file behind fd, by inode and device: between mkostemp
        // and flock a sweep may have unlinked it, and the lock would then guard a file that
        // verify_file and install cannot open by name.
        bool const ours = lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0
            && ::lstat(name.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
        if (ours)
            return std::pair { fd, DownloadFile(name, lock_fd) };
        // Kept now, as the close calls below may overwrite errno.
        int const err = errno;
        ::close(fd);
        if (lock_fd >= 0)
            ::close(lock_fd);
        if (lock_fd < 0)
            return std::unexpected(fmt::format("the update could not be written to {}: {}", dir.string(), std::strerror(err)));
    }
    return std::unexpected(fmt::format("the update could not be written to {}: its file kept being removed", dir.string()));
}

}

std::string_view platform_of(install_location::InstallKind kind)
{
    return kind == install_location::InstallKind::Package ? kPackagePlatform : kPlatform;
}

// Must equal the signed text character for character. Version 1.4.0 gives "nuvra-desktop 1.4.0 "
// followed by the platform name.
std::string expected_trusted_comment(std::string_view version, std::string_view platform)
{
    return fmt::format("nuvra-desktop {} {}", version, platform);
}

Updater::Updater(Settings settings, PublicKey key, std::shared_ptr<http::Transport> transport)
    : m_settings(std::move(settings))
    , m_key(key)
    , m_transport(std::move(transport))
{
}

// Settings that could not work, a bad key or an endpoint without https, fail here and not at the
// first check. A caller may pass its own transport; for null one is created.
std::expected<std::shared_ptr<Updater>, std::string> Updater::create(Settings settings, std::shared_ptr<http::Transport> transport)
{
    auto key = parse_public_key_setting(settings.pubkey_setting);
    if (!key)
        return std::unexpected("the updater key is unusable: " + key.error());
    if (!settings.endpoint.starts_with("https://"))
        return std::unexpected(std::string("the updater endpoint is not an https address"));
    if (!transport) {
        auto created = NUVRA_TRY_VALUE(http::Transport::create());
        transport = created;
    }
    if (settings.download_dir.empty())
        settings.download_dir = default_download_dir();
    sweep_old_downloads(settings.download_dir);
    return std::shared_ptr<Updater>(new Updater(std::move(settings), *key, std::move(transport)));
}

// Returns an answer only for status 200; other outcomes become an error text built around what,
// such as "the release manifest timed out: …". sink and head see nothing of redirects or error
// pages, only the 200 answer.
std::expected<http::Response, std::string> Updater::get(std::string url, http::Limits const& limits, http::BodySink const& sink,
    http::HeadSink const& head, std::string_view what)
{
    // Hop 0 is the first request, so five redirects are followed with six requests; a redirect in
    // the sixth answer ends in the error after the loop.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (!url.starts_with("https://"))
            return std::unexpected(fmt::format("the {} address is not https", what));
        // Only a 200 answer's body goes to the caller; anything else is kept small here.
        bool ok_answer = false;
        std::string other_body;
        http::HeadSink on_head = [&](long status, http::Headers const& headers) {
            ok_answer = status == 200;
            return ok_answer && head ? head(status, headers) : true;
        };
        http::BodySink on_body = [&](std::string_view chunk) {
            if (ok_answer)
                return sink ? sink(chunk) : true;
            if (other_body.size() + chunk.size() > 64 * 1024)
                return false;
            other_body.append(chunk);
            return true;
        };
        http::Request request { "GET", url, { { "Accept", "*/*" } }, std::nullopt };
        auto answer = sink ? m_transport->send(request, limits, on_body, on_head) : m_transport->send(request, limits);
        if (!answer) {
            auto const& error = answer.error();
            switch (error.kind) {
            case http::ErrorKind::TooLarge:
                return std::unexpected(fmt::format("the {} is larger than the limit of {} bytes", what, limits.max_response_bytes));
            case http::ErrorKind::Timeout:
                return std::unexpected(fmt::format("the {} timed out: {}", what, error.message));
            case http::ErrorKind::Connect:
            case http::ErrorKind::Tls:
                return std::unexpected(fmt::format("the release host could not be reached for the {}: {}", what, error.message));
            default:
                return std::unexpected(fmt::format("the {} failed: {}", what, error.message));
            }
        }
        if (answer->status >= 300 && answer->status < 400) {
            auto location = header(answer->headers, "Location");
            if (!location)
                return std::unexpected(fmt::format("the release host answered {} without an address for the {}", answer->status, what));
            auto next = NUVRA_TRY_VALUE(resolve_redirect(url, *location, what));
            url = std::move(next);
            continue;
        }
        if (answer->status != 200)
            return std::unexpected(fmt::format("the release host answered {} for the {}", answer->status, what));
        return std::move(*answer);
    }
    return std::unexpected(fmt::format("the release host redirected the {} more than {} times", what, kMaxRedirects));
}

std::expected<std::optional<Update>, std::string> Updater::check(std::chrono::milliseconds timeout)
{
    http::Limits limits { timeout, std::nullopt, m_settings.max_manifest_bytes };
    auto answer = NUVRA_TRY_VALUE(get(m_settings.endpoint, limits, {}, {}, "release manifest"));
    auto release = NUVRA_TRY_VALUE(select_release(answer.body, m_settings.current_version, platform_of(m_settings.install_kind)));
    if (!release)
        return std::optional<Update> {};
    auto& r = *release;
    return std::optional<Update> { Update { m_settings.current_version, r.version, r.pub_date, r.notes, r.url, r.signature_file } };
}

// The name is removed while the lock is still held, so no sweep comes in between. Clearing both
// members makes a second call, or one on an emptied object, do nothing.
void DownloadFile::release()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    if (m_lock_fd >= 0)
        ::close(m_lock_fd);
    m_path.clear();
    m_lock_fd = -1;
}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept
{
    // Assigning to itself would otherwise delete the very file it holds. After the exchange other
    // owns nothing, and its destructor leaves the file alone.
    if (this != &other) {
        release();
        m_path = std::exchange(other.m_path, {});
        m_lock_fd = std::exchange(other.m_lock_fd, -1);
    }
    return *this;
}

DownloadFile::~DownloadFile() { release(); }

std::expected<VerifiedArchive, std::string> Updater::download(Update const& update, DownloadEvents const& events)
{
    if (compare_versions(update.version, m_settings.current_version) <= 0)
        return std::unexpected(fmt::format("version {} is not newer than {}", update.version, m_settings.current_version));
    auto const& dir = m_settings.download_dir;
    auto created = create_download_file(dir);
    if (!created)
        return std::unexpected(created.error());
    int fd = created->first;
    VerifiedArchive archive;
    archive.version = update.version;
    // From here archive owns the file: each early return below deletes it and gives up its lock.
    archive.file = std::move(created->second);
    // Closes the writing descriptor on early returns. It refers to fd, so setting fd to -1 after
    // the explicit close keeps it from closing a number that may already be reused elsewhere.
    struct Closer {
        int& fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer { fd };
    std::size_t pending = 0;
    // Set by head or sink just before they return false, and preferred over the error from get,
    // which does not carry this reason.
    std::string refusal;
    http::HeadSink head = [&](long, http::Headers const& headers) {
        std::optional<std::uint64_t> length;
        if (auto text = header(headers, "Content-Length")) {
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
            // Content-Length counts only if the whole text is a number: "12x" leaves length empty.
            // The download then goes on, and the sink's own count holds the limit.
            if (ec == std::errc {} && end == text->data() + text->size())
                length = value;
        }
        if (length && *length > m_settings.max_archive_bytes) {
            refusal = fmt::format("the update archive ({} bytes) is larger than the limit of {} bytes", *length, m_settings.max_archive_bytes);
            return false;
        }
        if (events.started)
            events.started(length);
        return true;
    };
    http::BodySink sink = [&](std::string_view chunk) {
        // The cap is held here too, whatever the transport lets through.
        if (archive.size + chunk.size() > m_settings.max_archive_bytes) {
            refusal = fmt::format("the update archive is larger than the limit of {} bytes", m_settings.max_archive_bytes);
            return false;
        }
        if (!support::write_all(fd, chunk)) {
            refusal = fmt::format("the update could not be written to {}: {}", dir.string(), std::strerror(errno));
            return false;
        }
        archive.size += chunk.size();
        pending += chunk.size();
        // Small chunks are gathered. With a step of 65536, chunks of 40000 and 30000 bytes give
        // one report of 70000, and counting starts again at 0.
        if (pending >= m_settings.progress_step) {
            if (events.progress)
                events.progress(pending);
            pending = 0;
        }
        return true;
    };
    http::Limits limits { m_settings.download_timeout, m_settings.stall_timeout, m_settings.max_archive_bytes };
    auto started_at = std::chrono::steady_clock::now();
    auto answer = get(update.url, limits, sink, head, "update download");
    if (!answer) {
        if (!refusal.empty())
            return std::unexpected(refusal);
        auto elapsed = std::chrono::steady_clock::now() - started_at;
        // A timeout before download_timeout has passed is put down to the stall limit. The test
        // looks for the words "timed out" that get puts in its message, so the two must change
        // together. The seconds are rounded up: a count of 1500 prints as 2.
        if (answer.error().find("timed out") != std::string::npos && elapsed < m_settings.download_timeout)
            return std::unexpected(fmt::format("the update download stalled: no data for {} s", (m_settings.stall_timeout.count() + 999) / 1000));
        return std::unexpected(answer.error());
    }
    // No fsync: a crash loses the download either way, and it is read back from the cache.
    bool const closed = ::close(fd) == 0;
    fd = -1;
    if (!closed)
        return std::unexpected(fmt::format("the update could not be written to {}: {}", dir.string(), std::strerror(errno)));
    // The remainder below one step is reported last, so the reports add up to archive.size.
    if (pending > 0 && events.progress)
        events.progress(pending);
    // Finished means that all bytes have arrived, not that they were accepted: the signature is
    // checked only afterwards.
    if (events.finished)
        events.finished();

    auto comment = verify_file(m_key, update.signature_file, archive.file.path(), m_settings.max_whole_file_signed_bytes);
    if (!comment)
        return std::unexpected(comment.error().message);
    auto const platform = platform_of(m_settings.install_kind);
    // A valid signature alone does not say which release it is for. The trusted comment is signed
    // as well, so an archive of an older version or another platform offered under this version is
    // refused here.
    if (*comment != expected_trusted_comment(update.version, platform))
        return std::unexpected(
            fmt::format("the update's signed comment names another release (\"{}\"), not version {} for {}", *comment, update.version, platform));
    return archive;
}

std::expected<void, std::string> Updater::install(Update const& update, VerifiedArchive const& archive)
{
    // The two arguments come from separate handles, so an archive could be paired with another
    // update.
    if (archive.version != update.version)
        return std::unexpected(fmt::format("the downloaded archive is of version {}, not {}", archive.version, update.version));
    // A package install hands the archive to the package tools and needs no executable path, so
    // the test for that path comes only after this branch.
    if (m_settings.install_kind == install_location::InstallKind::Package)
        return install_package_as_administrator(m_settings.pkexec, m_settings.dpkg, archive.file.path());
    if (m_settings.executable.empty())
        return std::unexpected(std::string("the running executable's path is unknown"));
    return install_executable_from(archive.file.path(), m_settings.executable, m_settings.max_unpacked_bytes);
}

}
