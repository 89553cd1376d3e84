/*
 * Runs write_file_atomic and create_private_dir_all against real temporary directories and judges
 * them by what is left on disk: content, permission bits and the list of names. Each test makes
 * its own TempDir, so no files are shared. One test covers success, one failure, and one has
 * several threads replacing the same target while another reads it.
 */
#include "recording_shared/atomic_file.hpp"
#include "recording_shared/test_files.hpp"
#include "test_support/temp_dir.hpp"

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

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the test early.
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
    // With no bits masked, the modes seen below are exactly those the code asked for; a usual
    // umask of 022 would turn the parent's 0777 into 0755.
    ScopedUmask open_umask(0);
    ASSERT_TRUE(create_private_dir_all(tmp.path() / "a" / "b"));
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0777u) << "parents keep default permissions";

    auto dir = tmp.path() / "a" / "b";
    {
        // The inner block closes the stream, so the old content is on disk before the file is
        // replaced.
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
    // The file makes the directory non-empty, and it also serves below as a path component that is
    // not a directory.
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
            // Letter and length are tied together: writer 2 writes 22,000 times 'c'. The reader
            // can therefore work out the right length from the first character alone.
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
            // Empty text is skipped because the reader may look before the first rename has
            // published anything.
            if (!text.empty() && (text.find_first_not_of(text[0]) != std::string::npos || text.size() != 20'000u + (text[0] - 'a') * 1'000u))
                torn = text.substr(0, 40);
        }
    });
    for (auto& t : writers)
        t.join();
    // Set only after the writers are joined, so the reader overlaps all their writes. Joining the
    // reader next makes the plain string torn readable here without a lock.
    done = true;
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(torn.empty()) << torn;
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "manifest.json" });
}

}
}
