#pragma once
// The self-updater: asks the release host's manifest for a newer version, downloads the
// file for this install kind with progress and verifies the minisign signature against the
// compiled-in key, and installs only verified bytes: over the executable path recorded at
// start-up for a copy in the user's folder, through the package manager (with the
// administrator's permission) for a copy our package installed.
// Every method blocks; the plugin runs them on the blocking pool.

#include "install_location/install_location.hpp"
#include "support/http/transport.hpp"
#include "updater/elevation.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::updater {

struct Settings {
    std::string endpoint;       // https://…/latest.json
    std::string pubkey_setting; // base64 of the minisign public key file
    std::string current_version;
    std::filesystem::path executable; // replaced by install
    // A package install takes the manifest's package entry, installed by pkexec running dpkg.
    install_location::InstallKind install_kind { install_location::InstallKind::UserFolder };
    std::string pkexec { kPkexec };
    std::string dpkg { kDpkg };
    std::size_t max_manifest_bytes { 256 * 1024 };
    std::size_t max_archive_bytes { std::size_t { 512 } * 1024 * 1024 };
    std::size_t max_unpacked_bytes { std::size_t { 1024 } * 1024 * 1024 };
    // A whole-file (not prehashed) signature is checked in memory: only over this much.
    std::size_t max_whole_file_signed_bytes { std::size_t { 16 } * 1024 * 1024 };
    // Where the archive is streamed to while it downloads; empty: the user's own cache
    // folder (updates/ in the app's cache directory, 0700), else the system's temp folder.
    std::filesystem::path download_dir;
    std::chrono::milliseconds stall_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds download_timeout { std::chrono::minutes(30) };
    // Progress events carry at least this many bytes (the last one may carry fewer).
    std::size_t progress_step { 64 * 1024 };
};

struct Update {
    std::string current_version;
    std::string version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature_file;
};

// A downloaded archive on disk, removed when its holder goes. While it lives it holds an
// exclusive lock on the file, which tells every other instance (whatever its PID
// namespace) that the download is in use.
class DownloadFile {
public:
    DownloadFile() = default;
    explicit DownloadFile(std::filesystem::path path, int lock_fd = -1)
        : m_path(std::move(path))
        , m_lock_fd(lock_fd)
    {
    }
    DownloadFile(DownloadFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
        , m_lock_fd(std::exchange(other.m_lock_fd, -1))
    {
    }
    DownloadFile& operator=(DownloadFile&& other) noexcept;
    DownloadFile(DownloadFile const&) = delete;
    DownloadFile& operator=(DownloadFile const&) = delete;
    ~DownloadFile();

    std::filesystem::path const& path() const { return m_path; }

private:
    void release();

    std::filesystem::path m_path;
    int m_lock_fd { -1 };
};

// An archive whose signature has been verified, and the version it was verified for.
struct VerifiedArchive {
    std::string version;
    DownloadFile file;
    std::uint64_t size { 0 };
};

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

class Updater {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<Updater>, std::string> create(Settings settings, std::shared_ptr<support::http::Transport> transport);

    // nullopt when the release host offers nothing newer than the running version.
    [[nodiscard]] std::expected<std::optional<Update>, std::string> check(std::chrono::milliseconds timeout);
    // The archive, streamed to a file (the size cap checked as it arrives) and returned only
    // once its signature and trusted comment verify; memory stays a few buffers.
    [[nodiscard]] std::expected<VerifiedArchive, std::string> download(Update const& update, DownloadEvents const& events);
    // Unpacks the executable and replaces the recorded path atomically; for a package
    // install, has pkexec run dpkg on the verified package.
    [[nodiscard]] std::expected<void, std::string> install(Update const& update, VerifiedArchive const& archive);

    Settings const& settings() const { return m_settings; }

private:
    Updater(Settings settings, PublicKey key, std::shared_ptr<support::http::Transport> transport);

    // GET following at most a few redirects, each to https only.
    [[nodiscard]] std::expected<support::http::Response, std::string> get(std::string url, support::http::Limits const& limits,
        support::http::BodySink const& sink, support::http::HeadSink const& head, std::string_view what);

    Settings m_settings;
    PublicKey m_key;
    std::shared_ptr<support::http::Transport> m_transport;
};

// The manifest's platform entry for an install kind.
[[nodiscard]] std::string_view platform_of(install_location::InstallKind kind);

// The trusted comment the release tooling signs with (scripts/sign-update).
[[nodiscard]] std::string expected_trusted_comment(std::string_view version, std::string_view platform = kPlatform);

}
