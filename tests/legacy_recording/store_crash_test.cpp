// A writer of the legacy path's store killed at random points, 200 times: afterwards
// every recording.json reads, no metadata file is without its audio, and every listed
// segment is whole (its bytes match its size and checksum). The writer is this test
// program itself, started again as a child with the store's root in its environment; it
// reports each step it has made on a pipe, and the kill lands after a random number of
// steps, so a slow or busy machine moves the kill later in time, not earlier in the work.

#include "recording_shared/segmenter.hpp"
#include "legacy_recording/store.hpp"
#include "support/hashing.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nuvra::legacy_recording::store {
namespace {

constexpr char const* kRootVariable = "NUVRA_STORE_CRASH_WRITER_ROOT";
// The child's progress pipe: one byte per step made.
constexpr int kProgressFd = 3;

void report_step()
{
    char const step = 's';
    while (::write(kProgressFd, &step, 1) < 0 && errno == EINTR) { }
}
constexpr char const* kSession = "5e55";
char const* const kUuids[] = { "aa01", "bb02" };

NativeRecordingStorageIdentity identity_of(char const* uuid) { return { kSession, uuid, "owner" }; }

// The child: writes segments, markers and whole records until it is killed.
TEST(StoreCrashWriter, WritesUntilKilled)
{
    char const* root_text = std::getenv(kRootVariable);
    if (!root_text)
        GTEST_SKIP() << "runs only as the crash loop's child";
    fs::path const root = root_text;
    ASSERT_TRUE(ensure_storage_root_at(root));
    report_step();
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (std::uint64_t round = 0;; ++round) {
        for (char const* uuid : kUuids) {
            auto const dir = *recording_dir_from_storage_root(root, uuid);
            auto indexes = get_native_segment_indexes_in_root(root, uuid);
            std::uint64_t const next = indexes && !indexes->empty() ? indexes->back() + 1 : 0;
            (void)touch_heartbeat_in_dir(dir, identity_of(uuid));
            report_step();
            recording_shared::PcmSegment pcm;
            pcm.bytes.resize(2000 + (random() % 4000));
            for (auto& b : pcm.bytes)
                b = static_cast<std::uint8_t>(random());
            pcm.segment_index = next;
            pcm.byte_size = pcm.bytes.size();
            pcm.duration_ms = pcm.byte_size / 32;
            (void)put_native_segment_in_dir(dir / "segments", kSession, uuid, pcm);
            report_step();
            (void)mark_status_in_root(root, identity_of(uuid), round % 2 ? "active" : "failed", "round " + std::to_string(round));
            report_step();
            if (round % 3 == 0) {
                StoredRecording r { uuid, kSession, uuid, "owner", "recovering", "c", "u", "h", "", std::nullopt, std::nullopt, next, std::nullopt };
                (void)write_recording_to_root(root, r);
                report_step();
            }
        }
    }
}

// Reads the child's steps until `steps` have been made; false when it ended or went silent.
bool wait_for_steps(int fd, int steps)
{
    char buffer[256];
    for (int seen = 0; seen < steps;) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 60'000) <= 0)
            return false;
        auto const n = ::read(fd, buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(steps - seen)));
        if (n <= 0)
            return false;
        seen += static_cast<int>(n);
    }
    return true;
}

// Everything a reader may rely on after a crash.
void check_store(fs::path const& root, int iteration)
{
    SCOPED_TRACE("after kill " + std::to_string(iteration));
    auto recordings = get_all_native_recordings_in_root(root);
    ASSERT_TRUE(recordings) << recordings.error();
    for (char const* uuid : kUuids) {
        auto const dir = *recording_dir_from_storage_root(root, uuid);
        auto record = read_recording_from_dir_if_exists(dir);
        ASSERT_TRUE(record) << record.error();
        auto segments = read_segments_from_dir(dir / "segments");
        ASSERT_TRUE(segments) << uuid << ": " << segments.error();
        // A recording that has audio has its record: it is written first and only ever
        // replaced by a rename, never removed.
        if (!segments->empty()) {
            EXPECT_TRUE(record->has_value()) << uuid;
        }
        for (auto const& s : *segments) {
            EXPECT_EQ(s.bytes.size(), s.metadata.byte_size);
            EXPECT_EQ(support::sha256_hex(s.bytes), s.metadata.checksum_sha256) << s.metadata.id;
        }
    }
}

TEST(StoreCrashLoop, KilledWritersLeaveAReadableWholeStore)
{
    if (std::getenv(kRootVariable))
        GTEST_SKIP() << "the child does not loop";
    testing::TempDir temp("nuvra-store-crash");
    std::mt19937 random(12345);
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    int const iterations = 200;
    std::size_t listed = 0;
    std::size_t interrupted = 0;
    for (int i = 0; i < iterations; ++i) {
        if (i % 40 == 0)
            fs::remove_all(temp.path() / "v2");
        fs::path const root = temp.path() / "v2";
        std::string const variable = std::string(kRootVariable) + "=" + root.string();
        std::vector<std::string> env_strings { variable };
        for (char** e = environ; *e; ++e)
            env_strings.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=StoreCrashWriter.WritesUntilKilled";
        char* argv[] = { const_cast<char*>(self.c_str()), filter.data(), nullptr };
        int progress[2];
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, progress[1], kProgressFd);
        pid_t child = 0;
        int const spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(progress[1]);
        ASSERT_EQ(spawned, 0);
        // The first step is the store's root; the kill lands within the writes after a
        // random number of them, up to about a round and a half of both recordings (each
        // step syncs to disk, so more would only make the loop slow on a busy disk).
        int const steps = 1 + static_cast<int>(random() % 12);
        bool const progressed = wait_for_steps(progress[0], steps);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(progress[0]);
        ASSERT_TRUE(progressed) << "the writer ended or made no progress before step " << steps << " (status " << status << ")";
        check_store(root, i);
        if (::testing::Test::HasFatalFailure())
            return;
        if (auto all = get_all_native_recordings_in_root(root))
            listed += all->size();
        for (auto const& e : fs::recursive_directory_iterator(root))
            interrupted += e.path().filename().string().find(".tmp-") != std::string::npos;
    }
    std::printf("crash loop: %d kills, %zu records listed, %zu interrupted writes left their temporary file\n", iterations, listed, interrupted);
    // The writer did get somewhere in most rounds.
    EXPECT_GT(listed, static_cast<std::size_t>(iterations / 2));
}

}
}
