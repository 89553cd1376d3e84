// The v3 store's segment and manifest rewritten by a writer killed at random points: each
// file is always a whole version, and temporary files are never listed.

#include "audio_v3/recording/storage.hpp"
#include "recording_shared/atomic_file.hpp"
#include "recording_shared/test_files.hpp"
#include "test_support/temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvra::audio_v3::recording {
namespace {

using namespace recording_shared::test_files;
using recording_shared::create_private_dir_all;
using recording_shared::write_file_atomic;

// The content written in round i: a self-describing record, so a torn file is detectable.
std::string record(std::uint64_t i)
{
    std::string body(1000 + (i % 17) * 3000, static_cast<char>('A' + i % 26));
    return std::to_string(i) + ":" + std::to_string(body.size()) + ":" + body;
}

bool is_whole_record(std::string const& text)
{
    auto a = text.find(':');
    auto b = text.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return false;
    return text == record(std::stoull(text.substr(0, a)));
}

TEST(AtomicFile, KilledWritersNeverLeaveATornTarget)
{
    testing::TempDir tmp;
    auto dir = tmp.path() / "rec";
    ASSERT_TRUE(create_private_dir_all(dir));
    ASSERT_TRUE(write_file_atomic(dir, "000000.wav", std::string_view(record(0))));
    RecordingManifest manifest { "rec", RecordingStatus::Recording, 1, 0, 0, 0, false };
    ASSERT_TRUE(write_manifest_file(dir, manifest));

    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    std::uint64_t round = 1;
    for (int kill_no = 0; kill_no < 200; ++kill_no) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Rewrite the segment and the manifest until killed.
            for (std::uint64_t i = round;; ++i) {
                RecordingManifest m { "rec", RecordingStatus::Recording, 1, i, 0, 0, false };
                if (!write_file_atomic(dir, "000000.wav", std::string_view(record(i))) || !write_manifest_file(dir, m))
                    ::_exit(3);
            }
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;

        auto text = slurp(dir / "000000.wav");
        ASSERT_TRUE(is_whole_record(text)) << "torn segment after kill " << kill_no << ": " << text.substr(0, 30);
        auto read = read_manifest(dir);
        ASSERT_TRUE(read && *read) << "manifest after kill " << kill_no << ": " << (read ? "missing" : read.error());
        auto files = list_segment_files_in_dir(dir);
        ASSERT_TRUE(files);
        ASSERT_EQ(files->size(), 1u) << "temporary files are never listed";
        EXPECT_EQ((*files)[0].segment_index, 0u);
        round += 1000;
    }
    // Killed writes may leave temporary files behind; they go with the directory.
    ASSERT_TRUE(remove_recording_dir(dir));
}

}
}
