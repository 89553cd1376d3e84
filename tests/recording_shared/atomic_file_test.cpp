#include "recording_shared/atomic_file.hpp"
#include "audio_v3/recording/storage.hpp"
#include "test_support/temp_dir.hpp"
#include "recording_shared/test_files.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nuvra::recording_shared {
namespace {

namespace fs = std::filesystem;
using namespace test_files;




class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST(AtomicFile, ReplacesTheTargetWith0600AndLeavesNoTemporaryFile)
{
    testing::TempDir tmp;
    ScopedUmask open_umask(0);
    ASSERT_TRUE(create_private_dir_all(tmp.path() / "a" / "b"));
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0777u) << "parents keep default permissions";

    auto dir = tmp.path() / "a" / "b";
    {
        std::ofstream old(dir / "t.json");
        old << "old content that is longer";
    }
    ::chmod((dir / "t.json").c_str(), 0644);
    ASSERT_TRUE(write_file_atomic(dir, "t.json", std::string_view("new")));
    EXPECT_EQ(slurp(dir / "t.json"), "new");
    EXPECT_EQ(mode_of(dir / "t.json"), 0600u) << "even with umask 0 and an old 0644 target";
    EXPECT_EQ(names_in(dir), std::vector<std::string> { "t.json" });

    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(create_private_dir_all(dir)) << "an existing directory is fine";
    EXPECT_EQ(mode_of(dir), 0700u) << "and is made private again";
}

TEST(AtomicFile, FailuresLeaveTheTargetAndNoTemporaryFile)
{
    testing::TempDir tmp;
    auto missing = write_file_atomic(tmp.path() / "absent", "x", std::string_view("1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to create temp file: No such file or directory (os error 2)");

    // A directory in the target's place cannot be renamed over.
    fs::create_directory(tmp.path() / "target");
    std::ofstream(tmp.path() / "target" / "inside") << "x";
    auto blocked = write_file_atomic(tmp.path(), "target", std::string_view("1"));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to rename file: ")) << blocked.error();
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "target" });

    auto not_a_dir = create_private_dir_all(tmp.path() / "target" / "inside" / "deeper");
    ASSERT_FALSE(not_a_dir);
    EXPECT_TRUE(not_a_dir.error().starts_with("Failed to create directory: ")) << not_a_dir.error();
}

TEST(AtomicFile, ConcurrentWritersOfOneTargetNeverPublishAMix)
{
    // Each writer's content is uniform; a shared temporary file would let one rename
    // publish another's half-written bytes.
    testing::TempDir tmp;
    std::vector<std::thread> writers;
    std::atomic<bool> failed { false };
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            std::string content(20'000 + w * 1'000, static_cast<char>('a' + w));
            for (int i = 0; i < 30; ++i)
                if (!write_file_atomic(tmp.path(), "manifest.json", std::string_view(content)))
                    failed = true;
        });
    std::atomic<bool> done { false };
    std::string torn;
    std::thread reader([&] {
        while (!done) {
            auto text = slurp(tmp.path() / "manifest.json");
            if (!text.empty() && (text.find_first_not_of(text[0]) != std::string::npos || text.size() != 20'000u + (text[0] - 'a') * 1'000u))
                torn = text.substr(0, 40);
        }
    });
    for (auto& t : writers)
        t.join();
    done = true;
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(torn.empty()) << torn;
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "manifest.json" });
}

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
