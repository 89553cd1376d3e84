// Recordings the pass finds damaged or cut short, against the fake service: a damaged item
// is reported once and then left alone, a refused count is not sent again, a lost segment
// is reported lost, a completed recording's folder goes whatever it still holds, and a kill
// while the first delivery context is written ends with the stop declared once for a
// recording the service knows and one refused stop for one it never heard of.

#include "delivery_fixture.hpp"

#include "recording_shared/store_file_system.hpp"
#include "test_support/log_capture.hpp"

#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvra::audio_v3::recording::delivery::test {
namespace {

using Status = RecordingStatus;

class DamagedStoreTest : public DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        s_fake->reset();
    }

    static std::size_t requests_about(std::string const& id) { return s_fake->log("?recording=" + id).size(); }
};

void put(fs::path const& dir, std::string const& name, std::string_view text) { ASSERT_TRUE(recording_shared::write_file_atomic(dir, name, text)); }

std::string manifest_text(std::string const& id, std::string_view status, std::string_view count)
{
    return fmt::format(R"({{"recording_id":"{}","status":"{}","created_at_ms":{},"segment_count":{},"lost_segment_count":0,"lost_buffer_count":0,"loss_reported":false}})",
        id, status, kNow - 60'000, count);
}

TEST_F(DamagedStoreTest, ADamagedItemIsReportedOnceThenLeftAlone)
{
    struct Row {
        char const* name;
        std::function<void(fs::path const&, std::string const&)> damage;
        char const* reason;
    };
    auto manifest_as = [](std::string text) {
        return [text](fs::path const& d, std::string const&) { put(d, "manifest.json", text); };
    };
    auto stopped = [](std::string const& id) { return manifest_text(id, "stopped", "1"); };
    Row const rows[] = {
        { "truncated manifest", [&](fs::path const& d, std::string const& id) { put(d, "manifest.json", stopped(id).substr(0, 40)); },
            "manifest_unreadable" },
        { "empty manifest", manifest_as(""), "manifest_unreadable" },
        { "symlinked manifest",
            [&](fs::path const& d, std::string const& id) {
                put(d, "elsewhere.json", stopped(id));
                fs::create_symlink("elsewhere.json", d / "manifest.json");
            },
            "manifest_unreadable" },
        { "unknown status", [&](fs::path const& d, std::string const& id) { put(d, "manifest.json", manifest_text(id, "paused", "1")); },
            "manifest_unreadable" },
        { "negative count", [&](fs::path const& d, std::string const& id) { put(d, "manifest.json", manifest_text(id, "stopped", "-1")); },
            "manifest_unreadable" },
        { "manifest is a directory", [](fs::path const& d, std::string const&) { fs::create_directory(d / "manifest.json"); },
            "manifest_unreadable" },
        { "delivery file is a directory",
            [&](fs::path const& d, std::string const& id) {
                put(d, "manifest.json", stopped(id));
                fs::create_directory(d / "delivery.json");
            },
            "delivery_context_unreadable" },
        { "garbage delivery file",
            [&](fs::path const& d, std::string const& id) {
                put(d, "manifest.json", stopped(id));
                put(d, "delivery.json", "\x01\x02 not json");
            },
            "delivery_context_unreadable" },
        { "count 2^64-1", [&](fs::path const& d, std::string const& id) {
             put(d, "manifest.json", manifest_text(id, "stopped", "18446744073709551615"));
             ASSERT_TRUE(write_delivery_context(d, { "session-1", kClient }));
         },
            "stop_refused" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        start_row();
        s_fake->reset();
        std::string const id = fmt::format("r-damaged-{}", n++);
        s_fake->declare(id, kClient);
        fs::create_directories(dir(id));
        write_segment_file(id, 0, recording_shared::wav_file_bytes(pcm_bytes(64, 0)));
        row.damage(dir(id), id);
        ASSERT_FALSE(HasFatalFailure());
        s_fake->call("DELETE", "log");

        auto first = run();
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(incidents(id), (std::vector<Json> { Json { { "code", "tauri_recording_undeliverable" }, { "details", { { "reason", row.reason } } } } }));
        EXPECT_EQ(first->terminal_error_count, 1u);
        EXPECT_EQ(first->retryable_error_count, 0u);
        EXPECT_EQ(s_fake->log("?endpoint=stop&recording=" + id).size(), row.reason == std::string_view("stop_refused") ? 1u : 0u);

        // Every later pass, this run or after a restart, leaves it alone: nothing is asked or
        // sent about it, nothing is logged, and its files stay for inspection.
        s_fake->call("DELETE", "log");
        for (int pass = 0; pass < 3; ++pass) {
            memory = {};
            steady += std::chrono::minutes(2);
            nuvra::testing::LogCapture logs;
            auto later = run();
            ASSERT_TRUE(later) << later.error();
            EXPECT_EQ(requests_about(id), 0u) << "pass " << pass;
            EXPECT_EQ(logs.messages(spdlog::level::warn), std::vector<std::string> {}) << "pass " << pass;
        }
        EXPECT_EQ(incidents(id).size(), 1u);
        EXPECT_EQ(local_indexes(id), std::vector<std::uint64_t> { 0 });
    }
}

TEST_F(DamagedStoreTest, AFailedReadIsNotDamage)
{
    // A folder the store refuses to read through for now (another user owns it) says
    // nothing about the recording: it is tried again, not reported.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    make({ .id = "r-later", .segments = { { 0, 64 } } });
    s_fake->declare("r-later", kClient);
    ASSERT_EQ(::chown(dir("r-later").c_str(), 65534, 65534), 0);
    nuvra::testing::LogCapture logs;
    auto got = run();
    ASSERT_EQ(::chown(dir("r-later").c_str(), 0, 0), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(incidents("r-later").size(), 0u);
    EXPECT_FALSE(fs::exists(dir("r-later") / "delivery.halted.json"));
    EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 1u);
    ASSERT_TRUE(run());
    EXPECT_EQ(s_fake->recording("r-later")["confirmed_segment_indexes"], Json({ 0 })) << "delivered once readable";
}

TEST_F(DamagedStoreTest, AMissingMiddleSegmentIsReportedLostOnce)
{
    s_fake->declare("r-hole", kClient);
    make({ .id = "r-hole", .segments = { { 0, 64 }, { 2, 64 } } }); // count 3, no 000001.wav
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->uploaded_segment_count, 2u);
    EXPECT_EQ(incidents("r-hole"),
        (std::vector<Json> { Json { { "code", "tauri_capture_data_loss" }, { "details", { { "lost_buffer_count", "0" }, { "lost_segment_count", "1" } } } } }));
    auto after = manifest("r-hole");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->lost_segment_count, 1u);
    EXPECT_TRUE(after->loss_reported);
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_TRUE(run());
    EXPECT_EQ(incidents("r-hole").size(), 1u) << "reported once";
    for (auto const& count : s_fake->recording("r-hole")["stop_counts"])
        EXPECT_EQ(count, 3) << "the count stays what the manifest says";
}

TEST_F(DamagedStoreTest, ACompletedRecordingsFolderGoesWithSegmentsBeyondItsCount)
{
    s_fake->declare("r-extra", kClient);
    make({ .id = "r-extra", .segments = { { 0, 64 }, { 1, 64 }, { 2, 64 } }, .segment_count = 2 });
    for (int pass = 0; pass < 3 && fs::exists(dir("r-extra")); ++pass) {
        auto got = run();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->blocked_recording_count, 0u);
    }
    EXPECT_FALSE(fs::exists(dir("r-extra")));
    auto view = s_fake->recording("r-extra");
    EXPECT_EQ(view["status"], "completed");
    EXPECT_EQ(view["stop_counts"], Json({ 2 }));
    EXPECT_FALSE(view["upload_counts"].contains("2")) << "a file beyond the count is not part of the recording";
    EXPECT_EQ(incidents("r-extra").size(), 0u);
}

// Kills the process at its n-th file-system call of the store.
class KillAtCall : public recording_shared::StoreFileSystem {
public:
    explicit KillAtCall(int n)
        : m_left(n)
    {
    }
    int open(char const* path, int flags, mode_t mode) override { return step(), StoreFileSystem::open(path, flags, mode); }
    int fchmod(int fd, mode_t mode) override { return step(), StoreFileSystem::fchmod(fd, mode); }
    ssize_t write(int fd, void const* data, std::size_t size) override { return step(), StoreFileSystem::write(fd, data, size); }
    int fsync(int fd) override { return step(), StoreFileSystem::fsync(fd); }
    int close(int fd) override { return step(), StoreFileSystem::close(fd); }
    int rename(char const* from, char const* to) override { return step(), StoreFileSystem::rename(from, to); }
    int unlink(char const* path) override { return step(), StoreFileSystem::unlink(path); }
    int mkdir(char const* path, mode_t mode) override { return step(), StoreFileSystem::mkdir(path, mode); }

private:
    void step()
    {
        if (--m_left == 0)
            ::kill(::getpid(), SIGKILL);
    }
    int m_left;
};

// The page's start: the capture runs (its folder holds a manifest and segments), the page
// has the delivery context written, then declares the recording to the service. The app is
// killed at each store call of that first write in turn, and once more after the write,
// when the declaration has reached the service but the page never heard back; then it is
// restarted (start-up sweep and orphan pass) and delivers. Every recording the service
// knows gets its stop declared once and its audio delivered; one whose declaration never
// arrived gets the one stop it is owed, refused, and then nothing more, its audio kept.
TEST_F(DamagedStoreTest, AKillDuringTheFirstDeliveryContextWriteEndsWithOneStop)
{
    int kill_points = 0, refused = 0, purged = 0;
    for (int call = 1;; ++call) {
        SCOPED_TRACE(fmt::format("killed at call {}", call));
        start_row();
        s_fake->reset();
        std::string const id = fmt::format("r-kill-{}", call);
        make({ .id = id, .status = Status::Recording, .segments = { { 0, 64 }, { 1, 64 } }, .context = false });

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            KillAtCall layer(call);
            recording_shared::ScopedStoreFileSystem scoped(layer);
            ::_exit(write_delivery_context(dir(id), { "session-1", kClient }) ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        bool const killed = WIFSIGNALED(status);
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        if (!killed)
            s_fake->declare(id, kClient); // the write is done: the declaration goes out, and the app dies

        (void)sweep_store_leftovers(root);
        (void)purge_orphan_recordings(root);
        bool const has_context = fs::exists(dir(id) / "delivery.json");
        for (int pass = 0; pass < 3; ++pass)
            ASSERT_TRUE(run());
        auto const stops = s_fake->log("?endpoint=stop&recording=" + id);

        if (!killed) {
            auto view = s_fake->recording(id);
            EXPECT_EQ(view["stop_counts"], Json({ 2 })) << "the stop, declared once";
            EXPECT_EQ(view["confirmed_segment_indexes"], Json({ 0, 1 }));
            EXPECT_FALSE(fs::exists(dir(id)));
            break;
        }
        ++kill_points;
        ASSERT_LT(call, 20) << "the write never finished";
        if (has_context) {
            // The context reached the disk but the service never heard of the recording: it
            // is asked for the stop once, refuses, and is left alone with its audio.
            ++refused;
            ASSERT_EQ(stops.size(), 1u);
            EXPECT_EQ(stops[0]["status"], 404);
            EXPECT_EQ(local_indexes(id), (std::vector<std::uint64_t> { 0, 1 }));
            EXPECT_TRUE(is_delivery_halted(dir(id)));
            s_fake->call("DELETE", "log");
            memory = {};
            steady += std::chrono::hours(1);
            ASSERT_TRUE(run());
            EXPECT_EQ(requests_about(id), 0u) << "nothing more is asked about it";
        } else {
            // Before the bytes are in the file the ids exist only in the page, which never
            // declared the recording: the orphan goes, as the start-up purge says.
            ++purged;
            EXPECT_FALSE(fs::exists(dir(id)));
            EXPECT_EQ(requests_about(id), 0u);
        }
    }
    std::printf("first delivery context write: %d kill points, %d with the context on disk (one stop, refused), %d purged; "
                "killed after the declaration: the stop declared once\n",
        kill_points, refused, purged);
    EXPECT_GE(refused, 4) << "the file's flush, its close and its rename, and the directory's flush";
}
}
}
