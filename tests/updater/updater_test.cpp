// The updater against the fake service's release host over loopback TLS: the refusal table
// (each refusal has its own text and installs nothing), signature forms, progress events,
// redirects and the atomic replacement of the executable.

#include "support/http_fake_service.hpp"
#include "updater/archive.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/release_fixture.hpp"
#include "test_support/skips.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace nuvra::updater {
namespace {

using testing::read_file;
using testing::ReleaseDir;
using testing::TarEntry;
using testing::TestKey;
using testing::write_file;

constexpr char kCurrent[] = "0.5.2";
constexpr char kNext[] = "0.6.0";

std::string new_executable() { return read_file("/bin/true"); }
std::string old_executable() { return read_file("/bin/false"); }

std::string archive_name(std::string const& version) { return fmt::format("nuvra-desktop_{}_linux-x86_64.tar.gz", version); }

class UpdaterTest : public testing::FakeServiceTest {
public:
    static void SetUpTestSuite()
    {
        FakeServiceTest::SetUpTestSuite();
        s_keys = std::make_unique<testing::TempDir>("nuvra-test-keys");
        s_key = TestKey::generate(s_keys->path(), "release");
        s_other_key = TestKey::generate(s_keys->path(), "other");
    }
    static void TearDownTestSuite()
    {
        s_keys.reset();
        FakeServiceTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        FakeServiceTest::SetUp();
        ASSERT_TRUE(s_key && s_other_key) << "minisign could not make a test key";
        releases.base_url = s_fake->origin() + "/desktop/releases";
        configure_releases({});
        install_dir = work.path() / "app";
        std::filesystem::create_directories(install_dir);
        downloads = work.path() / "downloads";
        std::filesystem::create_directories(downloads);
        executable = install_dir / "nuvra-desktop";
        write_file(executable, old_executable());
        ::chmod(executable.c_str(), 0755);
    }

    void configure_releases(support::json::Json extra)
    {
        extra["dir"] = releases.dir.path().string();
        s_fake->call("PUT", "releases", extra);
    }

    Settings settings() const
    {
        Settings s;
        s.endpoint = releases.base_url + "/latest.json";
        s.pubkey_setting = s_key->setting;
        s.current_version = kCurrent;
        s.executable = executable;
        s.stall_timeout = std::chrono::seconds(1);
        s.download_dir = downloads;
        return s;
    }

    std::shared_ptr<Updater> make(Settings s)
    {
        auto transport = support::http::Transport::create(s_fake->settings());
        auto updater = Updater::create(std::move(s), *transport);
        EXPECT_TRUE(updater) << (updater ? "" : updater.error());
        return updater ? *updater : nullptr;
    }

    // An archive of the given entries written to the release folder under the version's name.
    std::string publish_archive(std::string const& version, std::vector<TarEntry> const& entries)
    {
        auto name = archive_name(version);
        releases.put(name, testing::gzip(testing::make_tar(entries)));
        return name;
    }
    std::string publish_good(std::string const& version = kNext)
    {
        return publish_archive(version, { { "nuvra-desktop", '0', new_executable() } });
    }
    std::string sign(std::string const& name, std::string const& version = kNext, bool legacy = false, TestKey const* key = nullptr)
    {
        return (key ? *key : *s_key).sign(releases.path(name), expected_trusted_comment(version), legacy);
    }

    // What a run of check, download and install ends with.
    struct Outcome {
        std::string stage; // "none" (no update), "check", "download", "install", "installed"
        std::string error;
    };
    Outcome run(Settings s, DownloadEvents events = {})
    {
        auto updater = make(std::move(s));
        if (!updater)
            return { "create", "" };
        auto found = updater->check(std::chrono::seconds(10));
        if (!found)
            return { "check", found.error() };
        if (!*found)
            return { "none", "" };
        auto archive = updater->download(**found, events);
        if (!archive)
            return { "download", archive.error() };
        auto installed = updater->install(**found, *archive);
        if (!installed)
            return { "install", installed.error() };
        return { "installed", "" };
    }

    void expect_untouched() const
    {
        EXPECT_TRUE(read_file(executable) == old_executable()) << "the executable changed";
        for (auto const& entry : std::filesystem::directory_iterator(install_dir))
            EXPECT_EQ(entry.path().filename(), "nuvra-desktop") << "left behind: " << entry.path();
        expect_no_download_left();
    }

    // The streamed archive goes with its holder, verified or not.
    void expect_no_download_left() const
    {
        for (auto const& entry : std::filesystem::directory_iterator(downloads))
            ADD_FAILURE() << "download left behind: " << entry.path();
    }

    static inline std::unique_ptr<testing::TempDir> s_keys;
    static inline std::optional<TestKey> s_key;
    static inline std::optional<TestKey> s_other_key;

    testing::TempDir work { "nuvra-updater-test" };
    ReleaseDir releases;
    std::filesystem::path install_dir;
    std::filesystem::path downloads;
    std::filesystem::path executable;
};

TEST_F(UpdaterTest, InstallsAVerifiedUpdateInBothSignatureForms)
{
    for (bool legacy : { false, true }) {
        SCOPED_TRACE(legacy ? "Ed (whole file)" : "ED (prehashed)");
        write_file(executable, old_executable());
        auto name = publish_good();
        auto signature = sign(name, kNext, legacy);
        ASSERT_EQ(parse_signature_file(signature)->prehashed, !legacy);
        releases.manifest(kNext, name, signature);
        auto outcome = run(settings());
        EXPECT_EQ(outcome.stage, "installed") << outcome.error;
        EXPECT_TRUE(read_file(executable) == new_executable()) << "the executable was not replaced";
        struct stat info { };
        ASSERT_EQ(::stat(executable.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        for (auto const& entry : std::filesystem::directory_iterator(install_dir))
            EXPECT_EQ(entry.path().filename(), "nuvra-desktop");
    }
}

TEST_F(UpdaterTest, CheckReportsTheManifestsRelease)
{
    auto name = publish_good();
    releases.manifest(kNext, name, sign(name));
    auto updater = make(settings());
    auto found = updater->check(std::chrono::seconds(5));
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, kNext);
    EXPECT_EQ((*found)->current_version, kCurrent);
    EXPECT_EQ((*found)->body, "Fixes.");
    EXPECT_EQ((*found)->date, "2026-12-16T08:00:00Z");
}

// Every refusal: where it stops, the words of its error, and nothing installed.
TEST_F(UpdaterTest, RefusalTable)
{
    struct Case {
        std::string name;
        std::function<Settings(UpdaterTest&)> arrange;
        std::string stage;
        std::string error;
    };
    std::vector<Case> cases {
        { "unsigned archive",
            [](UpdaterTest& t) {
                t.releases.manifest(kNext, t.publish_good(), std::nullopt);
                return t.settings();
            },
            "check", "is not signed" },
        { "wrong key id",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name, kNext, false, &*s_other_key));
                return t.settings();
            },
            "download", "signed with another key" },
        { "tampered archive",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                auto signature = t.sign(name);
                auto bytes = read_file(t.releases.path(name));
                bytes[bytes.size() / 2] ^= 0x01;
                t.releases.put(name, bytes);
                t.releases.manifest(kNext, name, signature);
                return t.settings();
            },
            "download", "does not match the downloaded archive" },
        { "tampered archive (whole-file signature)",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                auto signature = t.sign(name, kNext, true);
                auto bytes = read_file(t.releases.path(name));
                bytes.back() ^= 0x01;
                t.releases.put(name, bytes);
                t.releases.manifest(kNext, name, signature);
                return t.settings();
            },
            "download", "does not match the downloaded archive" },
        { "tampered trusted comment",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                auto signature = t.sign(name);
                auto at = signature.find("\ntrusted comment: ") + 1;
                signature.replace(at, 17 + expected_trusted_comment(kNext).size(), "trusted comment: " + expected_trusted_comment("0.6.1"));
                t.releases.manifest(kNext, name, signature);
                return t.settings();
            },
            "download", "trusted comment is not covered" },
        { "signature over another file",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                auto other = t.publish_archive("9.9.9", { { "nuvra-desktop", '0', "\x7f"
                                                                                  "ELF other" } });
                t.releases.manifest(kNext, name, t.sign(other));
                return t.settings();
            },
            "download", "does not match the downloaded archive" },
        { "signed for another version",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name, "0.5.9"));
                return t.settings();
            },
            "download", "names another release" },
        { "downgrade",
            [](UpdaterTest& t) {
                auto name = t.publish_good("0.5.1");
                t.releases.manifest("0.5.1", name, t.sign(name, "0.5.1"));
                return t.settings();
            },
            "none", "" },
        { "same version",
            [](UpdaterTest& t) {
                auto name = t.publish_good(kCurrent);
                t.releases.manifest(kCurrent, name, t.sign(name, kCurrent));
                return t.settings();
            },
            "none", "" },
        { "wrong platform",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name), "darwin-aarch64");
                return t.settings();
            },
            "check", "has no linux-x86_64 build" },
        { "manifest over the size cap",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name), "linux-x86_64", std::string(8000, 'n'));
                auto s = t.settings();
                s.max_manifest_bytes = 4096;
                return s;
            },
            "check", "release manifest is larger than the limit" },
        { "archive over the size cap (announced)",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name));
                auto s = t.settings();
                s.max_archive_bytes = 1000;
                return s;
            },
            "download", "larger than the limit of 1000 bytes" },
        { "archive over the size cap (chunked)",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name));
                t.configure_releases({ { "chunked", true } });
                auto s = t.settings();
                s.max_archive_bytes = 1000;
                return s;
            },
            "download", "larger than the limit of 1000 bytes" },
        { "stalled download",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name));
                t.configure_releases({ { "stallAfterBytes", 100 } });
                return t.settings();
            },
            "download", "stalled: no data for 1 s" },
        { "redirect to http",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name));
                t.configure_releases({ { "redirect", { { "from", name }, { "to", fmt::format("http://127.0.0.1:{}/desktop/releases/{}", s_fake->port(), name) } } } });
                return t.settings();
            },
            "download", "not https" },
        { "truncated transfer",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name));
                t.configure_releases({ { "truncateAfterBytes", 200 } });
                return t.settings();
            },
            "download", "update download failed" },
        { "truncated archive (signed as it is)",
            [](UpdaterTest& t) {
                auto name = archive_name(kNext);
                auto whole = testing::gzip(testing::make_tar({ { "nuvra-desktop", '0', new_executable() } }));
                t.releases.put(name, whole.substr(0, whole.size() / 2));
                t.releases.manifest(kNext, name, t.sign(name));
                return t.settings();
            },
            "install", "ends early" },
        { "path with ..",
            [](UpdaterTest& t) {
                auto name = t.publish_archive(kNext, { { "../nuvra-desktop", '0', new_executable() } });
                t.releases.manifest(kNext, name, t.sign(name));
                return t.settings();
            },
            "install", "leaves its folder" },
        { "absolute path",
            [](UpdaterTest& t) {
                auto name = t.publish_archive(kNext, { { "/tmp/nuvra-desktop", '0', new_executable() } });
                t.releases.manifest(kNext, name, t.sign(name));
                return t.settings();
            },
            "install", "absolute path" },
        { "symlink",
            [](UpdaterTest& t) {
                auto name = t.publish_archive(kNext, { { "nuvra-desktop", '2', "", "/bin/sh" } });
                t.releases.manifest(kNext, name, t.sign(name));
                return t.settings();
            },
            "install", "holds a link" },
        { "missing executable",
            [](UpdaterTest& t) {
                auto name = t.publish_archive(kNext, { { "./", '5', "" } });
                t.releases.manifest(kNext, name, t.sign(name));
                return t.settings();
            },
            "install", "does not hold the executable" },
        { "not an executable",
            [](UpdaterTest& t) {
                auto name = t.publish_archive(kNext, { { "nuvra-desktop", '0', "#!/bin/sh\necho hi\n" } });
                t.releases.manifest(kNext, name, t.sign(name));
                return t.settings();
            },
            "install", "not a Linux executable" },
        { "an entry declaring more than the unpacked cap, refused before it is written",
            [](UpdaterTest& t) {
                auto name = archive_name(kNext);
                // 64 KiB of real bytes under a header that claims 8 GiB.
                EXPECT_TRUE(testing::write_zero_archive(t.releases.path(name), 64 * 1024, std::uint64_t { 8 } << 30));
                t.releases.manifest(kNext, name, t.sign(name));
                return t.settings();
            },
            "install", "unpacks to more than" },
        { "an archive unpacking past the cap",
            [](UpdaterTest& t) {
                auto name = archive_name(kNext);
                EXPECT_TRUE(testing::write_zero_archive(t.releases.path(name), 3 * 1024 * 1024));
                t.releases.manifest(kNext, name, t.sign(name));
                auto s = t.settings();
                s.max_unpacked_bytes = 2 * 1024 * 1024;
                return s;
            },
            "install", "unpacks to more than 2097152 bytes" },
        { "an endless download",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name));
                t.configure_releases({ { "endless", true } });
                auto s = t.settings();
                s.max_archive_bytes = 4 * 1024 * 1024;
                return s;
            },
            "download", "larger than the limit of 4194304 bytes" },
        { "a whole-file signature over more than may be held to check it",
            [](UpdaterTest& t) {
                auto name = t.publish_good();
                t.releases.manifest(kNext, name, t.sign(name, kNext, true));
                auto s = t.settings();
                s.max_whole_file_signed_bytes = 64;
                return s;
            },
            "download", "not prehashed" },
        { "manifest not JSON",
            [](UpdaterTest& t) {
                t.releases.put("latest.json", "<html>");
                return t.settings();
            },
            "check", "not valid JSON" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& entry : std::filesystem::directory_iterator(releases.dir.path()))
            std::filesystem::remove(entry.path());
        configure_releases({});
        write_file(executable, old_executable());
        auto outcome = run(c.arrange(*this));
        std::printf("  refused %-40s at %-8s %s\n", c.name.c_str(), outcome.stage.c_str(), outcome.error.c_str());
        EXPECT_EQ(outcome.stage, c.stage) << outcome.error;
        EXPECT_NE(outcome.error.find(c.error), std::string::npos) << "error: " << outcome.error;
        expect_untouched();
    }
}

TEST_F(UpdaterTest, DownloadsNobodyHoldsAreSweptAndLockedOnesAreKept)
{
    auto const ended = downloads / ".nuvra-update-download-a1b2c3";
    auto const older_build = downloads / ".nuvra-update-download-999999999-a1b2c3"; // named after its writer's pid
    auto const live = downloads / ".nuvra-update-download-d4e5f6";
    auto const link = downloads / ".nuvra-update-download-link";
    auto const folder = downloads / ".nuvra-update-download-folder";
    auto const other = downloads / "notes.txt";
    write_file(ended, "half an archive");
    write_file(older_build, "half an archive");
    write_file(live, "an archive being downloaded");
    write_file(other, "not ours");
    std::filesystem::create_symlink(other, link);
    std::filesystem::create_directory(folder);
    int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(make(settings()));
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_FALSE(std::filesystem::exists(older_build));
    EXPECT_TRUE(std::filesystem::exists(live)) << "its writer holds the lock";
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::exists(other));
    ::close(held);
    ASSERT_TRUE(make(settings()));
    EXPECT_FALSE(std::filesystem::exists(live)) << "the lock went with its holder";
    std::filesystem::remove(link);
    std::filesystem::remove(folder);
    std::filesystem::remove(other);
}

TEST_F(UpdaterTest, DownloadsGoToTheUsersOwnCacheFolder)
{
    auto const cache = work.path() / "cache";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    auto name = publish_good();
    releases.manifest(kNext, name, sign(name));
    auto s = settings();
    s.download_dir.clear();
    auto updater = make(s);
    ::unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(updater);
    auto const dir = cache / "app.mynuvra.desktop" / "updates";
    EXPECT_EQ(updater->settings().download_dir, dir);
    struct stat st { };
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto found = updater->check(std::chrono::seconds(5));
    ASSERT_TRUE(found && *found);
    auto archive = updater->download(**found, {});
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->file.path().parent_path(), dir);
}

// A second instance starting while the first downloads, as from a sandbox or a container
// on the same home folder: it sees none of the first one's processes, and takes nothing.
TEST_F(UpdaterTest, ALiveDownloadSurvivesAnInstanceStartedInAnotherPidNamespace)
{
    if (::geteuid() != 0)
        NUVRA_SKIP_ONLY_IF_ALLOWED("root", "a PID namespace needs root here");
    auto name = publish_good();
    releases.manifest(kNext, name, sign(name));
    auto updater = make(settings());
    ASSERT_TRUE(updater);
    auto found = updater->check(std::chrono::seconds(5));
    ASSERT_TRUE(found && *found);

    std::promise<void> streaming;
    std::promise<void> other_started;
    auto other_done = other_started.get_future().share();
    DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t>) {
        streaming.set_value();
        other_done.wait();
    };
    auto downloading = std::async(std::launch::async, [&] { return updater->download(**found, events); });
    ASSERT_EQ(streaming.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The other instance: this test program again, in a PID namespace of its own.
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto command = fmt::format("NUVRA_TEST_OTHER_INSTANCE_DIR='{}' NUVRA_TEST_OTHER_INSTANCE_KEY='{}' "
                               "unshare -p -f --mount-proc '{}' --gtest_filter=UpdaterOtherInstance.StartsOnTheSameDownloadFolder >/dev/null 2>&1",
        downloads.string(), s_key->setting, self.string());
    int status = std::system(command.c_str());
    other_started.set_value();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other instance failed: " << status;

    auto archive = downloading.get();
    ASSERT_TRUE(archive) << archive.error();
    auto installed = updater->install(**found, *archive);
    EXPECT_TRUE(installed) << installed.error();
}

// Run only by the test above, inside its PID namespace.
TEST(UpdaterOtherInstance, StartsOnTheSameDownloadFolder)
{
    char const* dir = std::getenv("NUVRA_TEST_OTHER_INSTANCE_DIR");
    char const* key = std::getenv("NUVRA_TEST_OTHER_INSTANCE_KEY");
    if (!dir || !key)
        GTEST_SKIP() << "started by ALiveDownloadSurvivesAnInstanceStartedInAnotherPidNamespace";
    EXPECT_EQ(::getpid(), 1) << "not in a PID namespace of its own";
    Settings s;
    s.endpoint = "https://127.0.0.1:9/latest.json";
    s.pubkey_setting = key;
    s.current_version = kCurrent;
    s.download_dir = dir;
    auto made = Updater::create(s, nullptr);
    EXPECT_TRUE(made) << (made ? "" : made.error());
}

TEST_F(UpdaterTest, ReadOnlyInstallFolderInstallsNothing)
{
    auto name = publish_good();
    releases.manifest(kNext, name, sign(name));
    auto updater = make(settings());
    auto found = updater->check(std::chrono::seconds(5));
    ASSERT_TRUE(found && *found);
    auto archive = updater->download(**found, {});
    ASSERT_TRUE(archive) << archive.error();
    ::chmod(work.path().c_str(), 0755);
    ::chmod(install_dir.c_str(), 0555);
    std::string error;
    if (::geteuid() == 0) {
        // root writes anywhere: install as an unprivileged user in a child, which may read
        // the download (the app's own user always can).
        ::chmod(archive->file.path().c_str(), 0644);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            auto installed = updater->install(**found, *archive);
            std::string text = installed ? "installed" : installed.error();
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            error.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed";
    } else {
        auto installed = updater->install(**found, *archive);
        error = installed ? "installed" : installed.error();
    }
    ::chmod(install_dir.c_str(), 0755);
    EXPECT_NE(error.find("is not writable"), std::string::npos) << error;
    {
        auto spent = std::move(*archive);
    } // the download goes with its holder
    expect_untouched();
}

TEST_F(UpdaterTest, ProgressIsCoalescedAndSumsExactly)
{
    // About 1.5 MB of incompressible bytes so the transfer arrives in many small pieces.
    std::string payload = "\x7f"
                          "ELF";
    payload.resize(1'500'000);
    randombytes_buf(payload.data() + 4, payload.size() - 4);
    for (bool chunked : { false, true }) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        write_file(executable, old_executable());
        auto name = publish_archive(kNext, { { "nuvra-desktop", '0', payload } });
        auto size = std::filesystem::file_size(releases.path(name));
        releases.manifest(kNext, name, sign(name));
        configure_releases({ { "chunked", chunked }, { "bytesPerSecond", 20'000'000 } });
        std::vector<std::string> events;
        std::optional<std::optional<std::uint64_t>> announced;
        std::uint64_t sum = 0;
        std::vector<std::uint64_t> chunks;
        DownloadEvents handlers;
        handlers.started = [&](std::optional<std::uint64_t> length) {
            events.push_back("Started");
            announced = length;
        };
        handlers.progress = [&](std::uint64_t chunk) {
            events.push_back("Progress");
            chunks.push_back(chunk);
            sum += chunk;
        };
        handlers.finished = [&] { events.push_back("Finished"); };
        auto outcome = run(settings(), handlers);
        EXPECT_EQ(outcome.stage, "installed") << outcome.error;
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), "Started");
        EXPECT_EQ(events.back(), "Finished");
        ASSERT_TRUE(announced);
        EXPECT_EQ(*announced, chunked ? std::nullopt : std::optional<std::uint64_t>(size));
        EXPECT_EQ(sum, size);
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
            EXPECT_GE(chunks[i], 64u * 1024) << "event " << i;
        EXPECT_LE(chunks.size(), size / (64 * 1024) + 1);
        EXPECT_TRUE(read_file(executable) == payload) << "the executable was not replaced";
    }
}

TEST_F(UpdaterTest, FollowsHttpsRedirects)
{
    auto name = publish_good();
    releases.manifest(kNext, name, sign(name));
    configure_releases({ { "redirect", { { "from", "moved.tar.gz" }, { "to", releases.base_url + "/" + name } } } });
    releases.manifest(kNext, "moved.tar.gz", sign(name));
    auto outcome = run(settings());
    EXPECT_EQ(outcome.stage, "installed") << outcome.error;
}

TEST(UpdaterKeys, RefusesAnUnusableKeySetting)
{
    Settings s;
    s.endpoint = "https://localhost:1/latest.json";
    s.pubkey_setting = "bm90IGEga2V5";
    auto updater = Updater::create(s, nullptr);
    ASSERT_FALSE(updater);
    EXPECT_NE(updater.error().find("updater key is unusable"), std::string::npos);
}

TEST(UpdaterVersions, OrderAndForm)
{
    EXPECT_EQ(compare_versions("0.10.0", "0.9.9"), 1);
    EXPECT_EQ(compare_versions("1.2.3", "1.2.3"), 0);
    EXPECT_EQ(compare_versions("1.2.3", "1.3.0"), -1);
    for (auto bad : { "1.02.0", "1.2", "1.2.3-beta", "", " 1.2.3", "1.2.3.4", "01.2.3" })
        EXPECT_FALSE(is_version(bad)) << bad;
}

}
}
