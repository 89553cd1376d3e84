// What a power loss leaves of the store: every call the store makes goes through a layer
// that models the disk (bytes durable only after the file's fsync, names only after their
// directory's fsync). After each store operation returns, what would survive must be what
// the operation promised: a removed fsync, a flush in the wrong order or a new directory
// never flushed into its parent fails here, although a SIGKILL test would still pass.

#include "audio_v3/recording/disk_writer.hpp"
#include "recording_shared/format.hpp"
#include "audio_v3/recording/storage.hpp"
#include "audio_v3/recording/store_crash_model.hpp"
#include "recording_shared/test_files.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace nuvra::audio_v3::recording {
namespace {

namespace fs = std::filesystem;
using recording_shared::test_files::CrashModel;

// Every regular file on disk below base (temporaries included), by relative path.
std::map<std::string, std::string> on_disk(fs::path const& base)
{
    std::map<std::string, std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(base))
        if (entry.is_regular_file())
            out[fs::relative(entry.path(), base).string()] = recording_shared::test_files::slurp(entry.path());
    return out;
}

std::vector<std::uint8_t> segment_bytes(std::uint64_t index)
{
    std::vector<std::uint8_t> pcm(3200);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::uint8_t>(i * 7 + index);
    return recording_shared::wav_file_bytes(pcm);
}

class StoreDurabilityTest : public ::testing::Test {
protected:
    // After a store call returned: a power loss now leaves exactly what is on disk.
    void expect_durable(char const* step)
    {
        EXPECT_EQ(model.crash_view(), on_disk(temp.path())) << "after " << step;
    }

    nuvra::testing::TempDir temp { "nuvra-durability" };
    CrashModel model { temp.path() };
    recording_shared::ScopedStoreFileSystem layer { model };
    fs::path root = temp.path() / "recording-audio" / "v3";
};

TEST_F(StoreDurabilityTest, EveryStoreChangeSurvivesAPowerLossOnceItReturns)
{
    auto storage = RecordingStorage::create_in(root, "rec-1", 1'000);
    ASSERT_TRUE(storage) << storage.error();
    expect_durable("create (new directories and the first manifest)");

    for (std::uint64_t index = 0; index < 3; ++index) {
        ASSERT_TRUE(storage->write_segment(index, segment_bytes(index)));
        expect_durable("write_segment");
    }
    ASSERT_TRUE(write_delivery_context(root / "rec-1", { "session", "client" }));
    expect_durable("write_delivery_context");
    ASSERT_TRUE(storage->write_manifest(RecordingStatus::Stopped));
    expect_durable("final manifest");
    ASSERT_TRUE(mark_capture_loss_reported(root / "rec-1"));
    expect_durable("mark_capture_loss_reported");
    ASSERT_TRUE(add_lost_buffer_count(root / "rec-1", 2));
    expect_durable("add_lost_buffer_count");

    // A context written for a recording that has no directory yet creates it durably.
    ASSERT_TRUE(write_delivery_context(root / "rec-2", { "session", "client" }));
    expect_durable("write_delivery_context creating the directory");
    EXPECT_EQ(model.crash_view().count("recording-audio/v3/rec-1/000002.wav"), 1u);
}

// An interrupted write: whatever point the power goes at, the target holds its old or its
// new bytes, never a torn or empty file.
TEST_F(StoreDurabilityTest, APowerLossInsideAWriteLeavesTheOldOrTheNewFile)
{
    auto storage = RecordingStorage::create_in(root, "rec-1", 1'000);
    ASSERT_TRUE(storage);
    auto const before = model.crash_view().at("recording-audio/v3/rec-1/manifest.json");
    int calls = 0;
    std::vector<std::string> seen;
    for (int stop_at = 1;; ++stop_at) {
        // Fail the stop_at-th call of the write: everything after it never happens.
        calls = 0;
        model.set_fault([&](CrashModel::Call, fs::path const&) { return ++calls >= stop_at ? EIO : 0; });
        auto written = write_manifest_file(root / "rec-1", storage->manifest(RecordingStatus::Stopped));
        model.set_fault({});
        auto view = model.crash_view();
        auto const& manifest = view.at("recording-audio/v3/rec-1/manifest.json");
        seen.push_back(manifest);
        if (written) {
            EXPECT_EQ(manifest, *serialize_manifest(storage->manifest(RecordingStatus::Stopped)));
            break;
        }
        EXPECT_TRUE(manifest == before || manifest == *serialize_manifest(storage->manifest(RecordingStatus::Stopped)))
            << "torn manifest after failing call " << stop_at << ": " << manifest;
        ASSERT_LT(stop_at, 20);
    }
    EXPECT_GE(seen.size(), 4u) << "the write makes open, write, fsync, rename and the directory flush";
}

// A failed directory flush after a segment's rename: the file is in place, the manifest
// write that follows flushes the same directory, so the segment is counted and durable.
TEST_F(StoreDurabilityTest, AFailedDirectoryFlushAfterTheRenameCountsTheSegment)
{
    auto storage = RecordingStorage::create_in(root, "rec-1", 1'000);
    ASSERT_TRUE(storage);
    auto const dir = root / "rec-1";
    bool failed_once = false;
    model.set_fault([&](CrashModel::Call call, fs::path const& p) {
        if (call == CrashModel::Call::FsyncDirectory && p == dir && !failed_once) {
            failed_once = true;
            return EIO;
        }
        return 0;
    });
    auto written = storage->write_segment(0, segment_bytes(0));
    EXPECT_TRUE(written) << written.error();
    EXPECT_TRUE(failed_once);
    EXPECT_TRUE(storage->segment_in_place());
    EXPECT_EQ(storage->segment_count(), 1u);
    expect_durable("write_segment after a failed directory flush");

    // Every directory flush failing: the segment is on disk and counted, the error says why.
    model.set_fault([&](CrashModel::Call call, fs::path const& p) { return call == CrashModel::Call::FsyncDirectory && p == dir ? EIO : 0; });
    auto failing = storage->write_segment(1, segment_bytes(1));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error(), "Failed to fsync directory: Input/output error (os error 5)");
    EXPECT_TRUE(storage->segment_in_place());
    EXPECT_EQ(storage->segment_count(), 2u);
    model.set_fault({});
    ASSERT_TRUE(storage->write_manifest(RecordingStatus::Stopped));
    auto manifest = read_manifest(dir);
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((*manifest)->segment_count, 2u);
    expect_durable("the next manifest write");

    // A segment that never reached its name is not in place.
    model.set_fault([&](CrashModel::Call call, fs::path const&) { return call == CrashModel::Call::Rename ? ENOSPC : 0; });
    EXPECT_FALSE(storage->write_segment(2, segment_bytes(2)));
    EXPECT_FALSE(storage->segment_in_place());
    EXPECT_EQ(storage->segment_count(), 2u);
}

// A create that fails after making the directory leaves no directory behind; one that
// found delivery.json already there leaves it as it was.
TEST_F(StoreDurabilityTest, ACreateThatFailsAfterTheDirectoryLeavesNoDirectory)
{
    model.set_fault([&](CrashModel::Call call, fs::path const& p) {
        return call == CrashModel::Call::Open && p.filename().string().starts_with("manifest.json") ? ENOSPC : 0;
    });
    auto created = RecordingStorage::create_in(root, "rec-1", 1'000);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Failed to create temp file: No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(root / "rec-1"));

    model.set_fault({});
    ASSERT_TRUE(write_delivery_context(root / "rec-2", { "session", "client" }));
    model.set_fault([&](CrashModel::Call call, fs::path const& p) {
        return call == CrashModel::Call::Open && p.filename().string().starts_with("manifest.json") ? ENOSPC : 0;
    });
    EXPECT_FALSE(RecordingStorage::create_in(root, "rec-2", 1'000));
    EXPECT_EQ(recording_shared::test_files::names_in(root / "rec-2"), std::vector<std::string> { "delivery.json" });
}

}
}

namespace nuvra::audio_v3::recording {
namespace {

// A disk that fills while recording and frees again before the stop: the manifest's lost
// segments are exactly those whose audio is not on disk. A segment whose file landed but
// whose manifest write failed is on disk and counted, and is not lost.
TEST_F(StoreDurabilityTest, AFullDiskCountsAsLostOnlyTheSegmentsNotOnDisk)
{
    constexpr std::uint64_t produced = 7;
    auto storage = RecordingStorage::create_in(root, "rec-1", 1'000);
    ASSERT_TRUE(storage) << storage.error();
    auto const dir = root / "rec-1";

    // Segments 2 and 3 never reach their names; segment 5 does, but the manifest after it
    // cannot be opened.
    std::atomic<bool> fail_next_manifest { false };
    model.set_fault([&](CrashModel::Call call, fs::path const& p) {
        auto const name = p.filename().string();
        if (call == CrashModel::Call::Rename && (name == "000002.wav" || name == "000003.wav"))
            return ENOSPC;
        if (call == CrashModel::Call::Rename && name == "000005.wav")
            fail_next_manifest = true;
        if (call == CrashModel::Call::Open && name.starts_with("manifest.json") && fail_next_manifest.exchange(false))
            return ENOSPC;
        return 0;
    });

    auto processor = recording_shared::NativePcmProcessor::create(16'000);
    ASSERT_TRUE(processor) << processor.error();
    auto hand_over = std::make_shared<HandOver>(HandOver::frames_for_rate(16'000));
    auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto writer = DiskWriter::start(std::move(*storage), std::move(*processor), hand_over, failures);
    ASSERT_TRUE(writer) << writer.error();

    // Exactly `produced` ten-second segments at 16 kHz, so the flush adds no short one.
    std::size_t left = produced * 160'000;
    while (left > 0) {
        std::size_t const frames = std::min(left, kRecorderBufferFrames);
        if (!hand_over->push(frames, 0, [&](auto&& put) {
                for (std::size_t i = 0; i < frames; ++i)
                    put(0.25F);
            })) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        left -= frames;
    }
    ASSERT_TRUE((*writer)->finish());
    ASSERT_TRUE((*writer)->finalized());

    std::vector<std::string> segments;
    for (auto const& name : recording_shared::test_files::names_in(dir))
        if (name.ends_with(".wav"))
            segments.push_back(name);
    EXPECT_EQ(segments, (std::vector<std::string> { "000000.wav", "000001.wav", "000004.wav", "000005.wav", "000006.wav" }));
    auto manifest = read_manifest(dir);
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((*manifest)->status, RecordingStatus::Stopped);
    EXPECT_EQ((*manifest)->segment_count, produced);
    EXPECT_EQ((*manifest)->lost_segment_count, produced - segments.size());
    EXPECT_EQ((*manifest)->lost_buffer_count, 0u);
    expect_durable("the stop after a full disk");
}

} // namespace
} // namespace nuvra::audio_v3::recording
