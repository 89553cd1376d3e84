// Updates of a copy our package installed: the manifest's entry per install kind, the
// package verified like the archive before anything runs, and its installation through
// the administrator prompt, against a stub pkexec that records what it was asked to run.

#include "support/http_fake_service.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/release_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace nuvra::updater::package_update {
namespace {

using install_location::InstallKind;
using testing::read_file;
using testing::ReleaseDir;
using testing::TestKey;
using testing::write_file;

constexpr char kCurrent[] = "0.5.2";
constexpr char kNext[] = "0.6.0";

std::string deb_name(std::string const& version) { return fmt::format("nuvra-desktop_{}_amd64.deb", version); }
std::string archive_name(std::string const& version) { return fmt::format("nuvra-desktop_{}_linux-x86_64.tar.gz", version); }

// A manifest with an entry per install kind; an entry whose name maps to nullopt is left out.
std::string manifest(std::string const& version, std::map<std::string, std::optional<nlohmann::ordered_json>> const& entries)
{
    // Starting from an explicit object keeps "platforms" an empty object, not null, when no entry
    // is present.
    nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
    for (auto const& [platform, entry] : entries)
        if (entry)
            platforms[platform] = *entry;
    return nlohmann::ordered_json { { "version", version }, { "notes", "Fixes." }, { "platforms", platforms } }.dump();
}

// The default signature only has to be present for the selection cases; signatures are checked
// against a key during the download, which those cases don't reach.
nlohmann::ordered_json entry(std::string const& url, std::string const& signature = "c2lnbmF0dXJl")
{
    return { { "url", url }, { "signature", signature } };
}

TEST(PackageManifest, TheEntryFollowsTheInstallKind)
{
    auto const both = manifest(kNext,
        { { "linux-x86_64", entry("https://r.example/" + archive_name(kNext)) }, { "linux-x86_64-deb", entry("https://r.example/" + deb_name(kNext)) } });
    auto const archive_only = manifest(kNext, { { "linux-x86_64", entry("https://r.example/" + archive_name(kNext)) } });
    auto const deb_only = manifest(kNext, { { "linux-x86_64-deb", entry("https://r.example/" + deb_name(kNext)) } });
    struct Case {
        char const* name;
        std::string manifest;
        InstallKind kind;
        std::string url;   // the release's address, or empty
        std::string error; // or the words of the refusal
    };
    // Each row fills either url or error, and an empty error is what marks a row as expecting a
    // release. The first four rows pair both kinds with manifests that do or don't carry their
    // entry, so a fallback to the other kind's build would show up as a wrong success.
    std::vector<Case> const cases {
        { "a user's copy takes the archive", both, InstallKind::UserFolder, "https://r.example/" + archive_name(kNext), "" },
        { "the package's copy takes the package", both, InstallKind::Package, "https://r.example/" + deb_name(kNext), "" },
        { "no package offered: the package's copy is not given the archive", archive_only, InstallKind::Package, "",
            "version 0.6.0 has no linux-x86_64-deb build" },
        { "no archive offered: a user's copy is not given the package", deb_only, InstallKind::UserFolder, "",
            "version 0.6.0 has no linux-x86_64 build" },
        { "the package over plain http is refused", manifest(kNext, { { "linux-x86_64-deb", entry("http://r.example/x.deb") } }),
            InstallKind::Package, "", "is not offered over https" },
        { "an unsigned package is refused",
            manifest(kNext, { { "linux-x86_64-deb", nlohmann::ordered_json { { "url", "https://r.example/x.deb" } } } }), InstallKind::Package,
            "", "linux-x86_64-deb build of version 0.6.0 is not signed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // platform_of turns the install kind into the manifest key, so UserFolder looks up
        // linux-x86_64 and Package looks up linux-x86_64-deb.
        auto release = select_release(c.manifest, kCurrent, platform_of(c.kind));
        if (!c.error.empty()) {
            ASSERT_FALSE(release);
            // Matching a fragment leaves the rest of the message free to change.
            EXPECT_NE(release.error().find(c.error), std::string::npos) << release.error();
            continue;
        }
        ASSERT_TRUE(release) << release.error();
        // The result has two levels: the outer one fails on a refused manifest, the inner one is
        // empty when there is nothing to install. Both must hold before the url is read.
        ASSERT_TRUE(*release);
        EXPECT_EQ((*release)->url, c.url);
    }
    // Nothing newer: neither kind is offered anything, whatever the entries.
    for (auto kind : { InstallKind::UserFolder, InstallKind::Package }) {
        // The manifest has just the package entry, so for UserFolder this also pins the order of
        // checks: an equal version gives an empty success, even though the same gap in a newer
        // version would be an error.
        auto same = select_release(manifest(kCurrent, { { "linux-x86_64-deb", entry("https://r.example/a.deb") } }), kCurrent, platform_of(kind));
        ASSERT_TRUE(same);
        EXPECT_FALSE(*same);
    }
}

// Publishes a package and an archive through the fake service and drives the updater as a packaged
// installation, with a shell script standing where pkexec would be. A test calls offer() to write
// the manifest, then run() with settings naming the stub, and finally inspects the files the stub
// left in stub_dir.
class PackageUpdateTest : public testing::FakeServiceTest {
public:
    // The two key pairs are made once and shared by the suite's tests. The second one gives
    // signatures that are well formed but don't belong to the configured public key.
    static void SetUpTestSuite()
    {
        FakeServiceTest::SetUpTestSuite();
        s_keys = std::make_unique<testing::TempDir>("nuvra-test-keys");
        s_key = TestKey::generate(s_keys->path(), "release");
        s_other_key = TestKey::generate(s_keys->path(), "other");
    }
    static void TearDownTestSuite()
    {
        // Held by pointer so that the key directory is deleted here, not at static destruction
        // when the program ends.
        s_keys.reset();
        FakeServiceTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        FakeServiceTest::SetUp();
        // Guards the later dereferences of both optionals, which are empty if key generation
        // failed.
        ASSERT_TRUE(s_key && s_other_key) << "minisign could not make a test key";
        releases.base_url = s_fake->origin() + "/desktop/releases";
        // Points the fake service at this test's own release directory; what is put there later is
        // what the updater downloads.
        s_fake->call("PUT", "releases", support::json::Json { { "dir", releases.dir.path().string() } });
        downloads = work.path() / "downloads";
        std::filesystem::create_directories(downloads);
        stub_dir = work.path() / "stub";
        std::filesystem::create_directories(stub_dir);
        // The package's bytes: any content, the signature is what counts.
        write_file(releases.path(deb_name(kNext)), std::string("!<arch>\ndebian-binary   ") + std::string(200000, 'p'));
        write_file(releases.path(archive_name(kNext)), testing::gzip(testing::make_tar({ { "nuvra-desktop", '0', read_file("/bin/true") } })));
    }

    // A stub pkexec: records its arguments and a copy of the package it was handed, says
    // `says` on stderr and exits with `status`.
    std::string stub(int status, std::string const& says = "") const
    {
        // The status is part of the file name, so a second stub with the same status replaces the
        // first.
        auto path = stub_dir / fmt::format("pkexec-{}", status);
        // The script writes one argument per line and copies "$3", because the expected call is
        // dpkg, --install, package path. The copy is needed as the download is gone by the time
        // the test looks. The text in `says` lands inside single quotes and so must not contain
        // one; when it is empty no echo line is written.
        write_file(path, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >'{0}/args'\ncp \"$3\" '{0}/handed.deb'\n{1}exit {2}\n", stub_dir.string(), says.empty() ? "" : fmt::format("echo '{}' >&2\n", says), status));
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // The args file outlives a run, so a test that runs several cases has to delete it before each
    // one.
    bool stub_ran() const { return std::filesystem::exists(stub_dir / "args"); }

    Settings settings(std::string pkexec) const
    {
        Settings s;
        s.endpoint = releases.base_url + "/latest.json";
        s.pubkey_setting = s_key->setting;
        s.current_version = kCurrent;
        s.executable = "/usr/bin/nuvra-desktop";
        s.install_kind = InstallKind::Package;
        s.pkexec = std::move(pkexec);
        // The stub merely records this path as its first argument and doesn't execute it, so no
        // real installation takes place.
        s.dpkg = "/usr/bin/dpkg";
        s.stall_timeout = std::chrono::seconds(2);
        s.download_dir = downloads;
        return s;
    }

    // The manifest offering the package (and the archive), with the package's signature file.
    void offer(std::string const& deb_signature)
    {
        // The archive gets a valid signature as well, so an updater that chose it by mistake would
        // not be stopped by verification; run() catches that case by looking at the url.
        auto archive_signature = s_key->sign(releases.path(archive_name(kNext)), expected_trusted_comment(kNext));
        releases.put("latest.json",
            manifest(kNext,
                { { "linux-x86_64", entry(releases.base_url + "/" + archive_name(kNext), testing::base64(archive_signature)) },
                    { "linux-x86_64-deb", entry(releases.base_url + "/" + deb_name(kNext), testing::base64(deb_signature)) } }));
    }
    // Signs the file as it is on disk at the time of the call, so changing the package afterwards
    // makes the signature stale.
    std::string signed_deb(TestKey const& key, std::string const& comment) const { return key.sign(releases.path(deb_name(kNext)), comment); }

    // The stage names the step that stopped the run, or "installed" when all of them passed, which
    // lets a test tell a refusal at download from one at install.
    struct Outcome {
        std::string stage;
        std::string error;
    };
    // Goes through create, check, download and install in that order and stops at the first
    // failure.
    Outcome run(Settings s)
    {
        // Declared before the updater that uses it, so it is destroyed after it.
        auto transport = support::http::Transport::create(s_fake->settings());
        auto updater = Updater::create(std::move(s), *transport);
        if (!updater)
            return { "create", updater.error() };
        auto found = (*updater)->check(std::chrono::seconds(10));
        // A failed check and a successful one without an update both end here, told apart by the
        // error text.
        if (!found || !*found)
            return { "check", found ? "no update" : found.error() };
        if ((*found)->url.find(".deb") == std::string::npos)
            return { "check", "offered " + (*found)->url };
        // The returned file stays in scope through the install and is released when run() returns,
        // on success and on failure alike, so callers can expect an empty download folder.
        auto file = (*updater)->download(**found, {});
        if (!file)
            return { "download", file.error() };
        auto installed = (*updater)->install(**found, *file);
        if (!installed)
            return { "install", installed.error() };
        return { "installed", "" };
    }

    static inline std::unique_ptr<testing::TempDir> s_keys;
    static inline std::optional<TestKey> s_key;
    static inline std::optional<TestKey> s_other_key;

    testing::TempDir work { "nuvra-package-update-test" };
    ReleaseDir releases;
    std::filesystem::path downloads;
    std::filesystem::path stub_dir;
};

// The prompt's answers: granted (dpkg's status comes back), dismissed, no permission to be
// had, pkexec missing, dpkg failing. Only the verified package is ever handed over.
TEST_F(PackageUpdateTest, TheVerifiedPackageGoesToDpkgThroughTheAdministratorPrompt)
{
    // pkexec is a function so that each stub is written when its case runs, inside the current
    // fixture's directory. ran says whether the stub should have started at all, which separates a
    // refusal given by pkexec from a pkexec that could not be launched.
    struct Case {
        char const* name;
        std::function<std::string(PackageUpdateTest&)> pkexec;
        std::string stage;
        std::string error;
        bool ran;
    };
    std::vector<Case> const cases {
        { "granted", [](PackageUpdateTest& t) { return t.stub(0); }, "installed", "", true },
        { "the prompt dismissed", [](PackageUpdateTest& t) { return t.stub(126, "Error executing command as another user: Request dismissed"); },
            "install", "the administrator prompt was dismissed; the update was not installed", true },
        { "not authorised / no agent",
            [](PackageUpdateTest& t) { return t.stub(127, "Error executing command as another user: No authentication agent found."); },
            "install", "permission could not be obtained (Error executing command as another user: No authentication agent found.)", true },
        { "pkexec absent", [](PackageUpdateTest& t) { return (t.stub_dir / "no-such-pkexec").string(); }, "install",
            "administrator prompt (" /* its path */, false },
        { "dpkg fails", [](PackageUpdateTest& t) { return t.stub(1, "dpkg: error processing archive"); }, "install",
            "dpkg could not install the update (exit status 1): dpkg: error processing archive", true },
    };
    // One offer serves all the cases, since none of them alters the published files.
    offer(signed_deb(*s_key, expected_trusted_comment(kNext, kPackagePlatform)));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "pkexec absent" case would find the args left by the case before it and
        // seem to have run.
        std::filesystem::remove(stub_dir / "args");
        std::filesystem::remove(stub_dir / "handed.deb");
        auto outcome = run(settings(c.pkexec(*this)));
        EXPECT_EQ(outcome.stage, c.stage) << outcome.error;
        // An empty expected text is found at position 0 of any string, so for the granted case the
        // stage is the real check.
        EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
        // Fatal on a mismatch, because the block below reads files that exist only if the stub
        // ran.
        ASSERT_EQ(stub_ran(), c.ran);
        if (c.ran) {
            auto args = read_file(stub_dir / "args");
            // The arguments must be in exactly this order, and the package path must lie inside
            // the configured download folder.
            EXPECT_TRUE(args.starts_with("/usr/bin/dpkg\n--install\n" + downloads.string() + "/")) << args;
            // Compared inside EXPECT_TRUE so that a failure prints the short message, not some
            // 200,000 bytes of package.
            EXPECT_TRUE(read_file(stub_dir / "handed.deb") == read_file(releases.path(deb_name(kNext)))) << "not the published package";
        }
        // The download goes with its holder, installed or not.
        EXPECT_TRUE(std::filesystem::is_empty(downloads));
    }
}

// Refused before anything runs: the stub is never started.
TEST_F(PackageUpdateTest, AnUnverifiedPackageNeverReachesThePrompt)
{
    // arrange prepares the published files and the manifest for one way of failing verification;
    // the updater's settings are the same for all cases.
    struct Case {
        char const* name;
        std::function<void(PackageUpdateTest&)> arrange;
        std::string error;
    };
    // The last two cases carry signatures made with the right key over the right bytes. Just the
    // trusted comment differs, by platform or by version, so they show that the comment is checked
    // too.
    std::vector<Case> const cases {
        { "tampered package",
            [](PackageUpdateTest& t) {
                // The signature has to be made before the bytes change; made afterwards it would
                // match the tampered file.
                auto signature = t.signed_deb(*s_key, expected_trusted_comment(kNext, kPackagePlatform));
                auto bytes = read_file(t.releases.path(deb_name(kNext)));
                // Flips one bit and keeps the length. The package is 24 header bytes plus 200,000
                // times 'p', so index 100,012 turns from 'p' (0x70) into 'q' (0x71), and a size
                // comparison alone would not notice.
                bytes[bytes.size() / 2] ^= 0x01;
                t.releases.put(deb_name(kNext), bytes);
                t.offer(signature);
            },
            "does not match the downloaded archive" },
        { "signed with another key", [](PackageUpdateTest& t) { t.offer(t.signed_deb(*s_other_key, expected_trusted_comment(kNext, kPackagePlatform))); },
            "signed with another key" },
        { "signed as the archive, not the package",
            [](PackageUpdateTest& t) { t.offer(t.signed_deb(*s_key, expected_trusted_comment(kNext, kPlatform))); }, "names another release" },
        { "signed for another version",
            [](PackageUpdateTest& t) { t.offer(t.signed_deb(*s_key, expected_trusted_comment("0.5.9", kPackagePlatform))); }, "names another release" },
    };
    // Kept from before the loop because the tampering case overwrites the published file; each
    // round puts these bytes back.
    auto const published = read_file(releases.path(deb_name(kNext)));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        releases.put(deb_name(kNext), published);
        std::filesystem::remove(stub_dir / "args");
        c.arrange(*this);
        // This stub would report success, so a package that slipped through verification would end
        // as "installed" and fail the stage check.
        auto outcome = run(settings(stub(0)));
        EXPECT_EQ(outcome.stage, "download") << outcome.error;
        EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
        EXPECT_FALSE(stub_ran());
        EXPECT_TRUE(std::filesystem::is_empty(downloads));
    }
}

}
}
