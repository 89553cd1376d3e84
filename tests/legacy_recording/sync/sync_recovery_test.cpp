// The legacy path after a kill or a full disk, against the local service: each crash state
// a kill can leave (audio without metadata, metadata without audio, temporaries, a record
// that never reached its name, a capture cut short) is repaired at start-up and delivered
// exactly once, leaving no folder; a disk full from the start and a disk filling during the
// capture (a real size-limited tmpfs under the store) give up nothing that was stored.

#include "sync_fixture.hpp"

#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/store_recovery.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/gate.hpp"
#include "test_support/skips.hpp"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace nuvra::legacy_recording::test {
namespace {

using namespace std::chrono_literals;

// Pads the number to four digits behind four zeros, so 10 gives
// 00000010-0000-4000-8000-000000000000, a well-formed version 4 UUID. Numbers above 9999 would
// make the first group too long.
std::string uuid_of(int n) { return fmt::format("0000{:04}-0000-4000-8000-000000000000", n); }

// Searches all levels, since temporaries can lie beside recording.json or inside segments. Errors
// do not throw: a folder that cannot be read ends the walk and gives false.
bool leftovers_in(fs::path const& dir)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(".tmp-") != std::string::npos)
            return true;
    return false;
}

void write_text(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

class Recovery : public SyncFixture {
protected:
    // Start-up repair, then passes until the folder is gone (or the passes run out).
    store::RecoveryReport restart_and_deliver(std::string const& uuid)
    {
        auto report = store::recover_store_in_root(root);
        EXPECT_TRUE(report) << report.error();
        // More than one pass is normal, because a recording whose stop is declared in one pass is
        // removed by a later one. The limit of six keeps a stuck recording from looping for ever;
        // callers then find the folder still there.
        for (int i = 0; i < 6 && fs::exists(dir(uuid)); ++i) {
            auto summary = run();
            EXPECT_TRUE(summary) << summary.error();
        }
        return report ? *report : store::RecoveryReport {};
    }
};

struct CrashCase {
    char const* name;
    LocalRecording recording;
    // Runs after make and before the repair, with the uuid given to this case. An empty body means
    // that the stored recording is already the crash state.
    std::function<void(Recovery&, std::string const&)> kill_leaves;
};

// The cases share one store and one service. Each has to end with confirmed and expected counts
// equal to the number of segments recorded, so no audio is lost and no gap is announced.
TEST_F(Recovery, every_state_a_kill_leaves_is_repaired_and_delivered_once_with_no_folder_left)
{
    std::vector<CrashCase> const cases = {
        { "audio renamed into place, metadata never written", {},
            [](Recovery& t, std::string const& u) { fs::remove(t.dir(u) / "segments" / "000001.json"); } },
        { "temporaries of interrupted writes beside every file", {},
            [](Recovery& t, std::string const& u) {
                // Index 3 lies beyond the stored segments 0 to 2, so the counts checked later
                // would show it if these halves were taken for a fourth segment.
                write_text(t.dir(u) / "segments" / ".000003.pcm.tmp-4242-17", std::string(100, 'x'));
                write_text(t.dir(u) / "segments" / ".000003.json.tmp-4242-18", "{\"id\":");
                write_text(t.dir(u) / ".recording.json.tmp-4242-19", "{\"id\": \"half");
            } },
        { "only the whole temporary of the first recording.json", { .segment_sizes = {}, .stop_requested = false, .closed = false },
            [](Recovery& t, std::string const& u) {
                // Read before the removal, since the temporary is built from it. This temporary
                // holds complete JSON, so the record can be restored from it, unlike the truncated
                // ones in the case before.
                auto r = *t.record(u);
                r.status = "active";
                fs::remove(t.dir(u) / "recording.json");
                write_text(t.dir(u) / ".recording.json.tmp-4242-20", store::pretty(store::to_json(r)));
            } },
        { "a capture cut short while active, its last audio without metadata",
            { .status = "active", .segment_sizes = { 6400, 6400, 3200 }, .stop_requested = false, .closed = false },
            [](Recovery& t, std::string const& u) { fs::remove(t.dir(u) / "segments" / "000002.json"); } },
        { "a capture cut short after the worker had delivered and removed all its audio",
            { .status = "active", .stop_requested = false, .closed = false },
            [](Recovery& t, std::string const& u) {
                // A real pass over the active recording sends the audio and deletes it locally.
                // The repair then finds no segments on disk, yet the expected count must come out
                // as the full number and not zero.
                ASSERT_TRUE(t.run());
                ASSERT_EQ(t.local_indexes(u), std::vector<std::uint64_t> {});
            } },
        { "a capture cut short after its stop was asked for", { .status = "stop_requested", .closed = false }, [](Recovery&, std::string const&) {} },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LocalRecording r = c.recording;
        r.uuid = uuid_of(++n);
        make(r);
        c.kill_leaves(*this, r.uuid);
        auto report = restart_and_deliver(r.uuid);
        EXPECT_TRUE(report.kept.empty());
        EXPECT_FALSE(fs::exists(dir(r.uuid))) << "the folder is left";
        expect_delivered_or_kept(r.uuid, r.segment_sizes);
        auto view = service_view(r.uuid);
        EXPECT_EQ(view["confirmed_segment_indexes"].size(), r.segment_sizes.size());
        // One case has no segments, so zero itself has to be declared there and not left out.
        EXPECT_EQ(view["expected_segment_count"], r.segment_sizes.size());
    }
    EXPECT_FALSE(leftovers_in(root));
}

// Only passes run here, without the start-up repair, so listing and removal have to cope with the
// lone metadata themselves.
TEST_F(Recovery, metadata_whose_audio_is_gone_neither_blocks_listing_nor_removal)
{
    LocalRecording r { .uuid = uuid_of(10) };
    make(r);
    ASSERT_TRUE(run()); // uploads all three and declares the stop
    // The kill fell between the two deletes of segment 1: its metadata is back alone.
    auto metadata = store::StoredAudioSegmentMetadata { store::segment_id(r.uuid, 1), kSession, r.uuid, 1, 6400, 200, std::string(64, 'a'), "t" };
    write_text(store::segment_metadata_path(dir(r.uuid) / "segments", 1), store::pretty(store::to_json(metadata)));
    EXPECT_EQ(local_indexes(r.uuid), std::vector<std::uint64_t> {});
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->failed_recording_count, 0u);
    EXPECT_EQ(summary->deleted_local_recording_count, 1u);
    EXPECT_FALSE(fs::exists(dir(r.uuid)));
    expect_delivered_or_kept(r.uuid, r.segment_sizes);
}

TEST_F(Recovery, a_folder_without_record_is_removed_when_it_holds_no_audio_and_reported_and_kept_when_it_does)
{
    LocalRecording bare { .uuid = uuid_of(20), .segment_sizes = {} };
    LocalRecording with_audio { .uuid = uuid_of(21) };
    make(bare, false);
    make(with_audio, false);
    for (auto const& u : { bare.uuid, with_audio.uuid }) {
        fs::remove(dir(u) / "recording.json");
        // Cut off in mid-JSON, so neither record can be rebuilt from it. The empty folder has
        // nothing to lose; the other's audio has to stay while the temporary beside it is still
        // cleaned up.
        write_text(dir(u) / ".recording.json.tmp-1-2", "{\"id\":");
    }
    auto report = store::recover_store_in_root(root);
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(fs::exists(dir(bare.uuid)));
    EXPECT_EQ(report->removed_empty_folders, 1u);
    ASSERT_EQ(report->kept.size(), 1u);
    EXPECT_EQ(report->kept[0].name, with_audio.uuid);
    EXPECT_EQ(local_indexes(with_audio.uuid), (std::vector<std::uint64_t> { 0, 1, 2 }));
    EXPECT_FALSE(leftovers_in(root));
}

// A size-limited tmpfs mounted over the store, in a mount namespace of this test process
// alone (ctest runs each test in its own process).
class FullDisk : public Recovery {
protected:
    // A mount namespace is only had by a process of one thread: before the service starts.
    static void SetUpTestSuite()
    {
        bool const root_user = ::geteuid() == 0;
        // Both ids are read before unshare, because inside a new user namespace they read as the
        // overflow id until the maps are written.
        uid_t const uid = ::geteuid();
        gid_t const gid = ::getegid();
        // Root can mount in a plain mount namespace; another user also needs a user namespace,
        // which grants the right to mount inside it.
        s_namespace = ::unshare(root_user ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) == 0;
        s_namespace_error = s_namespace ? "" : std::strerror(errno);
        if (s_namespace && !root_user) {
            // The order matters: an unprivileged process may write gid_map only after setgroups is
            // denied. Each map covers a single id and maps it to itself, so 1000 stays 1000.
            write_text("/proc/self/setgroups", "deny");
            write_text("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid));
            write_text("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
        }
        // Makes all mounts private, so the tmpfs mounted later does not propagate to the namespace
        // this process came from.
        if (s_namespace && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            s_namespace = false;
            s_namespace_error = std::strerror(errno);
        }
        Recovery::SetUpTestSuite();
    }

    void SetUp() override
    {
        Recovery::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // The folder where a capture for this app stores its audio. Mounting here and pointing
        // root at it later puts capture, repair and passes on the same small disk.
        mounted = *store::storage_root(app);
        fs::create_directories(mounted);
        if (!s_namespace)
            NUVRA_SKIP_ONLY_IF_ALLOWED("tmpfs", fmt::format("no mount namespace for the full-disk tests: {}", s_namespace_error));
        if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
            NUVRA_SKIP_ONLY_IF_ALLOWED("tmpfs", fmt::format("cannot mount a tmpfs for the full-disk tests: {}", std::strerror(errno)));
        root = mounted;
        ASSERT_TRUE(store::ensure_storage_root_at(root));
    }
    // Unmounts before the base class cleans up. MNT_DETACH succeeds even with files still open,
    // which matters because capture is destroyed only after this method.
    void TearDown() override
    {
        ::umount2(mounted.c_str(), MNT_DETACH);
        Recovery::TearDown();
    }

    // Leaves free bytes on the tmpfs.
    void fill_leaving(std::size_t free_bytes)
    {
        // The old filler goes first, so free space is measured without it and a second call sets a
        // new level.
        fs::remove(mounted / "filler");
        std::error_code ec;
        auto space = fs::space(mounted, ec);
        ASSERT_FALSE(ec);
        // Guards the unsigned subtraction: with less available than asked for, take is 0 and not a
        // huge number. With 1,000,000 bytes available and 700,000 to leave, 300,000 are written.
        std::size_t const take = space.available > free_bytes ? space.available - free_bytes : 0;
        int fd = ::open((mounted / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'f');
        for (std::size_t done = 0; done < take;) {
            auto n = ::write(fd, block.data(), std::min(block.size(), take - done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    void free_space() { fs::remove(mounted / "filler"); }

    // Builds a capture over a synthetic microphone whose clip moves only when pumped, so feed
    // decides when audio arrives. The forwarding host lets the manager own a host while the test
    // keeps the shared one to pump. The returned reference is valid until the next call, which
    // replaces the manager.
    NativeCaptureManager& manager(std::size_t frames)
    {
        auto samples = nuvra::testing::ramp(frames);
        std::vector<platform::SyntheticDevice> devices;
        devices.push_back(platform::SyntheticDevice { .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 16000) });
        host = std::make_shared<platform::SyntheticHost>(
            std::move(devices), platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Stall }, 0);
        NativeCaptureEnvironment environment;
        environment.audio_host = [this] { return std::make_unique<platform::testing::ForwardingHost>(host); };
        capture.emplace(std::move(environment));
        return *capture;
    }
    std::uint64_t counter(CaptureCounter c) { return (*recording_native_capture_status(*capture)->stats)[c]; }
    // Pumps the clip in 1,600-frame callbacks, each taken by the worker before the next.
    void feed(std::size_t frames, std::function<void(std::size_t)> at_frame = {})
    {
        for (std::size_t done = 0; done < frames; done += 1600) {
            // Called before the block starting at this frame is pumped, once the earlier ones are
            // processed or their wait has run out, so a change to the disk falls at a known point
            // of the audio.
            if (at_frame)
                at_frame(done);
            host->pump(std::min<std::size_t>(1600, frames - done));
            // Bounded at 10,000 sleeps of a millisecond, so a stalled worker cannot hang the test;
            // feeding then goes on and the later checks decide.
            for (int i = 0; i < 10000 && counter(CaptureCounter::ProcessedFrames) < done + std::min<std::size_t>(1600, frames - done); ++i)
                std::this_thread::sleep_for(1ms);
        }
    }
    NativeCaptureStartOptions storage(std::string const& uuid) { return { std::nullopt, NativeCaptureStorageOptions { kSession, uuid, kClient } }; }
    void on_service(std::string const& uuid) const
    {
        fake().call("POST", "legacy-recordings", Json { { "recording_uuid", uuid }, { "client_instance_id", kClient }, { "session_uuid", kSession } });
    }
    // Unlike restart_and_deliver, this runs no repair first, so delivery starts from the state the
    // process still holds.
    void deliver(std::string const& uuid)
    {
        for (int i = 0; i < 6 && fs::exists(dir(uuid)); ++i)
            ASSERT_TRUE(run());
    }

    static inline bool s_namespace = false;
    static inline std::string s_namespace_error;
    nuvra::testing::FakeApp app;
    fs::path mounted;
    std::shared_ptr<platform::SyntheticHost> host;
    // Declared last and so destroyed first, while host, which its environment reaches through
    // this, still exists.
    std::optional<NativeCaptureManager> capture;
};

TEST_F(FullDisk, full_from_the_start_the_stored_segments_are_delivered_once_space_is_free)
{
    std::string const uuid = uuid_of(30);
    on_service(uuid);
    // Room for the record and about two of the five segments.
    fill_leaving(700'000);
    // The counts in these tests fit segments of ten seconds: 45 seconds give four full ones and a
    // half, five in all. A full one takes 10 * 16,000 * 2 = 320,000 bytes, so 700,000 free bytes
    // hold two.
    std::size_t const frames = 45 * 16000;
    ASSERT_TRUE(recording_native_capture_start(app, manager(frames), storage(uuid)));
    feed(frames);
    auto stopped = recording_native_capture_stop(app, *capture);
    ASSERT_TRUE(stopped);
    auto const stored = (*stopped->stats)[CaptureCounter::StoredSegments];
    // A range, because the record and metadata take space too. Zero would leave nothing to
    // deliver, and five would mean that the disk never filled.
    ASSERT_GE(stored, 1u);
    ASSERT_LT(stored, 5u);
    free_space();
    deliver(uuid);
    EXPECT_FALSE(fs::exists(dir(uuid))) << "the stored audio was given up";
    auto view = service_view(uuid);
    EXPECT_EQ(view["expected_segment_count"], 5u);
    EXPECT_EQ(view["confirmed_segment_indexes"].size(), stored);
    for (auto const& [index, count] : view["uploads_after_confirmation"].items())
        EXPECT_EQ(count, 0) << "segment " << index << " uploaded again after its confirmation";
    EXPECT_FALSE(leftovers_in(root));
}

TEST_F(FullDisk, filling_during_the_capture_the_stop_is_recorded_once_space_is_free)
{
    std::string const uuid = uuid_of(31);
    on_service(uuid);
    std::size_t const frames = 25 * 16000;
    ASSERT_TRUE(recording_native_capture_start(app, manager(frames), storage(uuid)));
    // Full after the first segment: neither the later audio nor the stop fits.
    feed(frames, [&](std::size_t at) {
        // Offsets advance by 1,600, and 12 * 16,000 = 192,000 is a multiple of that, so the
        // equality is met exactly once, with the first segment stored and the second still open.
        if (at == 12 * 16000)
            fill_leaving(0);
    });
    auto stopped = recording_native_capture_stop(app, *capture);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped->stats)[CaptureCounter::StoredSegments], 1u);
    EXPECT_EQ(record(uuid)->status, "active") << "the test's disk did not fill";
    free_space();
    // No restart comes between, so the stop kept in memory can still be recorded, and the service
    // learns of three segments though only index 0 was stored.
    deliver(uuid);
    EXPECT_FALSE(fs::exists(dir(uuid)));
    auto view = service_view(uuid);
    EXPECT_EQ(view["expected_segment_count"], 3u);
    EXPECT_EQ(view["confirmed_segment_indexes"], Json::array({ 0 }));
    EXPECT_FALSE(leftovers_in(root));
}

TEST_F(FullDisk, a_stop_still_unrecorded_at_the_next_start_up_is_closed_there)
{
    std::string const uuid = uuid_of(32);
    on_service(uuid);
    // Fifteen seconds make one full segment and a half. The disk fills at eleven, so the second
    // never reaches it, and after the restart only one segment is expected.
    std::size_t const frames = 15 * 16000;
    ASSERT_TRUE(recording_native_capture_start(app, manager(frames), storage(uuid)));
    feed(frames, [&](std::size_t at) {
        if (at == 11 * 16000)
            fill_leaving(0);
    });
    ASSERT_TRUE(recording_native_capture_stop(app, *capture));
    EXPECT_EQ(record(uuid)->status, "active");
    free_space();
    // The process ended before a pass ran: what it kept in memory is gone with it.
    store::RecoveryReport report = restart_and_deliver(uuid);
    // The repair finds the record still active and closes it, which lets the passes deliver and
    // remove it.
    EXPECT_EQ(report.closed_interrupted, 1u);
    EXPECT_FALSE(fs::exists(dir(uuid)));
    auto view = service_view(uuid);
    EXPECT_EQ(view["confirmed_segment_indexes"], Json::array({ 0 }));
    // What was on disk: the kept stop died with the process.
    EXPECT_EQ(view["expected_segment_count"], 1u);
}

}
}
