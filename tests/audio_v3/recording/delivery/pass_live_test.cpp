// A live recording beside a backlog: its heartbeat comes first and keeps its 30 s cadence
// through the pass; a recording the service keeps refusing is held back alone; the pass and
// the disk writer share the live recording's manifest without undoing each other.

#include "delivery_fixture.hpp"

#include <algorithm>
#include <fmt/ranges.h>
#include <thread>

namespace nuvra::audio_v3::recording::delivery::test {
namespace {

using Status = RecordingStatus;
using std::chrono::milliseconds;

Json fault_on(std::string endpoint, std::optional<std::string> recording, Json action)
{
    Json match = { { "endpoint", std::move(endpoint) } };
    if (recording)
        match["recording"] = *recording;
    return Json { { "match", match }, { "action", std::move(action) } };
}

class LivePassTest : public DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        s_fake->reset();
    }

    void add(LocalRecording const& r)
    {
        s_fake->declare(r.id, kClient);
        make(r);
    }

    static std::vector<std::string> requests_in_order()
    {
        std::vector<std::string> out;
        for (auto const& entry : s_fake->log()) {
            auto const& recording = entry["recording"];
            out.push_back(entry["endpoint"].get<std::string>() + " " + (recording.is_string() ? recording.get<std::string>() : ""));
        }
        return out;
    }

    static std::size_t count(std::string const& endpoint, std::string const& id)
    {
        return s_fake->log(fmt::format("?endpoint={}&recording={}", endpoint, id)).size();
    }
};

TEST_F(LivePassTest, TheLiveRecordingsHeartbeatComesBeforeTheBacklog)
{
    add({ .id = "a-stopped", .segments = { { 0, 64 }, { 1, 64 } } });
    add({ .id = "b-cancelled", .status = Status::Cancelled });
    add({ .id = "z-live", .status = Status::Recording, .segments = { { 0, 64 } } });

    auto summary = run();
    ASSERT_TRUE(summary) << summary.error();
    auto order = requests_in_order();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "heartbeat z-live");
    EXPECT_EQ(summary->heartbeat_count, 1u);
    EXPECT_EQ(count("heartbeat", "z-live"), 1u) << "one heartbeat, not one before and one in its turn";
    // Its upload follows at once, before the backlog.
    EXPECT_EQ(order.at(1), "status z-live");
    EXPECT_EQ(order.at(4), "complete z-live");
    EXPECT_EQ(summary->uploaded_segment_count, 3u);
    EXPECT_EQ(local_indexes("z-live"), std::vector<std::uint64_t> {});
}

// Each pass takes the recording being made first, then the one stopped last pass (its stop
// and last segments), then the backlog by when each recording started, whatever the names.
TEST_F(LivePassTest, TheLiveRecordingGoesFirstThenTheBacklogByItsStart)
{
    auto first_request_of = [](std::vector<std::string> const& order, std::string const& id) {
        return std::ranges::find_if(order, [&](std::string const& r) { return r.ends_with(" " + id); }) - order.begin();
    };
    // Names against their starts: the oldest recording has the last name.
    add({ .id = "a-three-min", .segments = { { 0, 64 } }, .age_ms = 180'000 });
    add({ .id = "b-one-min", .segments = { { 0, 64 } }, .age_ms = 60'000 });
    add({ .id = "c-five-min", .segments = { { 0, 64 } }, .age_ms = 300'000 });
    add({ .id = "m-live", .status = Status::Recording, .segments = { { 0, 64 } }, .age_ms = 30'000 });
    add({ .id = "z-nine-min", .segments = { { 0, 64 } }, .age_ms = 540'000 });
    EXPECT_EQ(delivery_order(root, { "a-three-min", "b-one-min", "c-five-min", "m-live", "z-nine-min" }, memory),
        (std::vector<std::string> { "m-live", "z-nine-min", "c-five-min", "a-three-min", "b-one-min" }));

    auto summary = run();
    ASSERT_TRUE(summary) << summary.error();
    auto order = requests_in_order();
    std::vector<std::ptrdiff_t> firsts;
    for (auto const* id : { "m-live", "z-nine-min", "c-five-min", "a-three-min", "b-one-min" })
        firsts.push_back(first_request_of(order, id));
    EXPECT_TRUE(std::ranges::is_sorted(firsts)) << fmt::format("{}", fmt::join(order, ", "));
    EXPECT_EQ(summary->uploaded_segment_count, 5u);

    // Stopped since the last pass, with a segment more: still first, its stop and last segment
    // ahead of the backlog.
    add({ .id = "d-backlog", .segments = { { 0, 64 } }, .age_ms = 900'000 });
    make({ .id = "m-live", .status = Status::Stopped, .segments = { { 1, 64 } }, .age_ms = 30'000 });
    s_fake->call("DELETE", "log");
    summary = run();
    ASSERT_TRUE(summary) << summary.error();
    order = requests_in_order();
    EXPECT_LT(first_request_of(order, "m-live"), first_request_of(order, "d-backlog")) << fmt::format("{}", fmt::join(order, ", "));
    EXPECT_EQ(count("stop", "m-live"), 1u);
    EXPECT_EQ(local_indexes("m-live"), std::vector<std::uint64_t> {});
}

// Uploads that take 15 s each (the steady clock runs 100 times faster than real time, each
// upload-url answer is held 150 ms): within one pass over the backlog the live recording
// still gets a heartbeat every 30 s.
TEST_F(LivePassTest, TheHeartbeatKeepsItsCadenceWhileTheBacklogUploads)
{
    for (int i = 0; i < 5; ++i)
        add({ .id = fmt::format("backlog-{}", i), .segments = { { 0, 64 } } });
    add({ .id = "z-live", .status = Status::Recording });
    s_fake->fault(fault_on("upload-url", std::nullopt, { { "delayMs", 150 } }));

    auto const real_start = std::chrono::steady_clock::now();
    auto const base = steady;
    clock.steady_now = [&] { return base + (std::chrono::steady_clock::now() - real_start) * 100; };
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error();
    auto const scaled = std::chrono::duration_cast<milliseconds>(clock.steady_now() - base);

    EXPECT_EQ(summary->uploaded_segment_count, 5u);
    ASSERT_GE(scaled, milliseconds(75'000));
    std::size_t const beats = count("heartbeat", "z-live");
    EXPECT_EQ(summary->heartbeat_count, beats);
    EXPECT_GE(beats, 3u) << "75 s of uploads hold at least two more heartbeats";
    EXPECT_LE(beats, 1 + static_cast<std::size_t>(scaled / kHeartbeatInterval)) << "never more often than every 30 s";
    // The heartbeats are spread among the uploads, not bunched at the end.
    auto order = requests_in_order();
    auto second = std::find(std::find(order.begin(), order.end(), "heartbeat z-live") + 1, order.end(), "heartbeat z-live");
    ASSERT_NE(second, order.end());
    EXPECT_NE(std::find(second, order.end(), "complete backlog-4"), order.end());
}

// A segment the live recording cuts while the pass works through the backlog is delivered
// after the backlog recording in hand, not once the whole backlog is through.
TEST_F(LivePassTest, ASegmentCutDuringThePassIsDeliveredBeforeTheRestOfTheBacklog)
{
    add({ .id = "m-live", .status = Status::Recording, .age_ms = 30'000 });
    for (auto const* id : { "a-backlog", "b-backlog", "c-backlog" })
        add({ .id = id, .segments = { { 0, 64 } }, .age_ms = 300'000 });
    // The first backlog upload is held until the live recording has cut its segment.
    s_fake->fault(fault_on("storage", "a-backlog", { { "delayMs", 300 } }));
    std::thread writer([&] {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (s_fake->log("?endpoint=storage&recording=a-backlog").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        write_segment_file("m-live", 0, recording_shared::wav_file_bytes(pcm_bytes(64, 0)));
    });
    auto summary = run();
    writer.join();
    ASSERT_TRUE(summary) << summary.error();
    auto order = requests_in_order();
    auto at = [&](std::string const& request) { return std::ranges::find(order, request) - order.begin(); };
    EXPECT_LT(at("complete a-backlog"), at("complete m-live")) << fmt::format("{}", fmt::join(order, ", "));
    EXPECT_LT(at("complete m-live"), at("complete b-backlog")) << fmt::format("{}", fmt::join(order, ", "));
    EXPECT_EQ(summary->uploaded_segment_count, 4u);
    EXPECT_EQ(count("heartbeat", "m-live"), 1u);
}

TEST_F(LivePassTest, ARefusedSegmentHoldsBackOnlyItsOwnRecording)
{
    add({ .id = "a-refused", .segments = { { 0, 64 } } });
    add({ .id = "b-fine", .segments = { { 0, 64 }, { 1, 64 } } });
    add({ .id = "c-live", .status = Status::Recording });
    s_fake->fault(fault_on("upload-url", "a-refused", { { "status", 409 }, { "json", { { "code", "segment_conflict" } } } }));

    auto first = run();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->retryable_error_count, 1u);
    EXPECT_EQ(first->held_back_error_count, 1u);
    EXPECT_EQ(first->uploaded_segment_count, 2u);
    ASSERT_TRUE(memory.backoffs.contains("a-refused"));

    // Its own delay doubles from 2 s up to 60 s; before it is up nothing is asked about it.
    std::vector<milliseconds> delays;
    for (int attempt = 0; attempt < 7; ++attempt) {
        auto const delay = memory.backoffs.at("a-refused").delay;
        delays.push_back(delay);
        steady += delay - milliseconds(1);
        std::size_t const asked = count("status", "a-refused");
        auto early = run();
        ASSERT_TRUE(early);
        EXPECT_EQ(early->retryable_error_count, 0u);
        EXPECT_EQ(count("status", "a-refused"), asked) << "held back";
        steady += milliseconds(1);
        auto again = run();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->held_back_error_count, 1u);
    }
    EXPECT_EQ(delays, (std::vector<milliseconds> { milliseconds(2'000), milliseconds(4'000), milliseconds(8'000), milliseconds(16'000), milliseconds(32'000), milliseconds(60'000), milliseconds(60'000) }));
    EXPECT_GE(count("heartbeat", "c-live"), 1u);

    // Once the service takes it, the recording is back to normal.
    s_fake->call("DELETE", "faults");
    steady += kRecordingBackoffMax;
    auto last = run();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->uploaded_segment_count, 1u);
    EXPECT_FALSE(memory.backoffs.contains("a-refused"));
}

// The pass blocks a live recording while its disk writer goes on writing segments and then
// the final manifest: "blocked" stays, and the writer's counts still arrive.
TEST_F(LivePassTest, ThePassAndTheWriterShareTheLiveRecordingsManifest)
{
    s_fake->declare("live", kClient);
    auto storage = RecordingStorage::create_in(root, "live", kNow - 1'000);
    ASSERT_TRUE(storage) << storage.error();
    ASSERT_TRUE(write_delivery_context(dir("live"), { "session-1", kClient }));
    ASSERT_TRUE(storage->write_segment(0, recording_shared::wav_file_bytes(pcm_bytes(64, 0))));
    s_fake->call("PATCH", "recordings/live", Json { { "audio_segments_closed_at", "2026-12-15T10:00:00Z" } });
    s_fake->fault(fault_on("upload-url", "live", { { "delayMs", 20 } }));

    auto first = run();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->blocked_recording_count, 1u);
    ASSERT_EQ(manifest("live")->status, Status::Blocked);

    std::thread writer([&] {
        for (std::uint64_t index = 1; index <= 20; ++index)
            ASSERT_TRUE(storage->write_segment(index, recording_shared::wav_file_bytes(pcm_bytes(64, index))));
        storage->set_lost_buffer_count(2);
        ASSERT_TRUE(storage->write_manifest(Status::Stopped));
    });
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(run());
        steady += kHeartbeatInterval;
    }
    writer.join();

    auto after = manifest("live");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, Status::Blocked);
    EXPECT_EQ(after->segment_count, 21u);
    EXPECT_EQ(after->lost_buffer_count, 2u);
    EXPECT_EQ(local_indexes("live").size(), 21u) << "a blocked recording's audio stays on disk";
}

}
}
