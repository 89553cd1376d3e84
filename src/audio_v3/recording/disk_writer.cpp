#include "audio_v3/recording/disk_writer.hpp"

#include "recording_shared/format.hpp"
#include "support/log.hpp"
#include "support/thread_priority.hpp"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <system_error>

namespace nuvra::audio_v3::recording {

namespace {

constexpr std::string_view log_module = "nuvra::audio_v3::recording::disk_writer";
// The thread's name, cut to the 15 bytes Linux keeps.
constexpr char const* thread_name = "audio-v3-sessio";
// The writer sleeps until the callback queues audio; this bounds a sleep in case a wake
// was missed.
constexpr auto wait_slice = std::chrono::milliseconds(500);
// A failed final manifest write would leave the recording "recording" for ever.
constexpr int finalize_retries = 3;
constexpr auto finalize_retry_delay = std::chrono::milliseconds(200);

}

DiskWriter::DiskWriter(RecordingStorage storage, recording_shared::NativePcmProcessor processor, std::shared_ptr<HandOver> hand_over,
    std::shared_ptr<std::atomic<std::uint64_t>> write_failures, DiskWriterHooks hooks,
    std::shared_ptr<std::atomic<std::uint64_t> const> callback_drops)
    : m_storage(std::move(storage))
    , m_processor(std::move(processor))
    , m_hand_over(std::move(hand_over))
    , m_write_failures(std::move(write_failures))
    , m_hooks(std::move(hooks))
    , m_callback_drops(std::move(callback_drops))
{
}

std::expected<std::unique_ptr<DiskWriter>, std::string> DiskWriter::start(RecordingStorage storage, recording_shared::NativePcmProcessor processor,
    std::shared_ptr<HandOver> hand_over, std::shared_ptr<std::atomic<std::uint64_t>> write_failures, DiskWriterHooks hooks,
    std::shared_ptr<std::atomic<std::uint64_t> const> callback_drops)
{
    auto writer = std::unique_ptr<DiskWriter>(new DiskWriter(
        std::move(storage), std::move(processor), std::move(hand_over), std::move(write_failures), std::move(hooks), std::move(callback_drops)));
    try {
        writer->m_thread = std::thread([raw = writer.get()] { raw->run(); });
    } catch (std::system_error const& error) {
        return std::unexpected(fmt::format("Failed to spawn disk writer thread: {}", error.what()));
    }
    return writer;
}

DiskWriter::~DiskWriter()
{
    finish();
}

bool DiskWriter::finish()
{
    m_hand_over->close_input();
    if (m_thread.joinable())
        m_thread.join();
    return !m_panicked.load();
}

std::uint64_t DiskWriter::callback_drops_so_far() const
{
    return m_callback_drops ? m_callback_drops->load(std::memory_order_acquire) : 0;
}

void DiskWriter::note_losses_written(std::uint64_t dropped)
{
    m_losses_in_manifest = m_lost_buffers + dropped;
    m_dropped_in_manifest.store(dropped, std::memory_order_release);
}

void DiskWriter::process(std::vector<recording_shared::PcmSegment> segments)
{
    auto log = support::log::get(log_module);
    for (auto const& segment : segments) {
        auto const file = recording_shared::wav_file_bytes(segment.bytes);
        // Every buffer lost before this segment's audio was taken is counted in the manifest
        // before the segment goes to disk, so a recording that ends in a crash still tells
        // what is missing from the audio it left (a crash in between makes it too many,
        // never too few).
        std::uint64_t const dropped = callback_drops_so_far();
        if (m_lost_buffers + dropped != m_losses_in_manifest) {
            m_storage.set_lost_buffer_count(m_lost_buffers + dropped);
            if (auto counted = m_storage.write_manifest(RecordingStatus::Recording); counted)
                note_losses_written(dropped);
            else
                log->error("audio_v3 session writer: failed to count lost buffers: {}", counted.error());
        }
        if (auto written = m_storage.write_segment(segment.segment_index, file); !written) {
            log->error("audio_v3 session writer: failed to write segment: {}", written.error());
            m_write_failures->fetch_add(1);
            // Lost is what is not on disk: a segment whose file is in place (only the
            // manifest after it failed) is counted by segment_count and delivered.
            if (!m_storage.segment_in_place())
                m_lost_segments_seen.store(++m_lost_segments, std::memory_order_relaxed);
        } else {
            m_write_failures->store(0);
            note_losses_written(dropped);
        }
    }
}

std::expected<std::vector<recording_shared::PcmSegment>, std::string> DiskWriter::push(recording_shared::FrameChunk const& chunk)
{
    auto segments = m_processor.push_frames(chunk.first);
    if (!segments || chunk.second.empty())
        return segments;
    auto rest = m_processor.push_frames(chunk.second);
    if (!rest)
        return rest;
    segments->insert(segments->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
    return segments;
}

void DiskWriter::run()
{
    pthread_setname_np(pthread_self(), thread_name);
    support::raise_thread_priority(thread_name);
    // Nothing may escape a thread; a fault here is reported by finish().
    try {
        auto log = support::log::get(log_module);
        for (;;) {
            recording_shared::FrameChunk chunk;
            if (!m_hand_over->front(chunk)) {
                // Closed only after the stream is gone: what is queued now is all there is.
                if (!m_hand_over->input_closed()) {
                    m_hand_over->wait(wait_slice);
                    continue;
                }
                if (!m_hand_over->front(chunk))
                    break;
            }
            if (m_hooks.before_buffer)
                m_hooks.before_buffer();
            auto segments = push(chunk);
            m_hand_over->pop(recording_shared::monotonic_us());
            if (!segments) {
                log->error("audio_v3 session writer: resample/segment failed: {}", segments.error());
                ++m_lost_buffers;
                m_lost_source_frames.fetch_add(chunk.size(), std::memory_order_relaxed);
                continue;
            }
            process(std::move(*segments));
        }

        if (auto last = m_processor.flush(); !last) {
            log->error("audio_v3 session writer: flush failed: {}", last.error());
            ++m_lost_buffers;
        } else {
            process(std::move(*last));
        }
        if (m_lost_segments > 0 || m_lost_buffers > 0) {
            log->warn("audio_v3 session writer: {} segment(s) and {} buffer(s) lost to write/resample errors; finalizing anyway with the "
                      "segments actually written (server will assemble a partial).",
                m_lost_segments, m_lost_buffers);
        }
        m_storage.set_lost_segment_count(m_lost_segments);
        // With what the callback side dropped, so the final manifest carries the final
        // counts: a "stopped" recording's losses never grow after the delivery pass read them.
        std::uint64_t const dropped = std::max(m_dropped_buffers.load(std::memory_order_acquire), callback_drops_so_far());
        m_storage.set_lost_buffer_count(m_lost_buffers + dropped);
        RecordingStatus const status = m_cancelled.load(std::memory_order_acquire) ? RecordingStatus::Cancelled : RecordingStatus::Stopped;
        auto written = m_storage.write_manifest(status);
        for (int retry = 0; !written && retry < finalize_retries; ++retry) {
            std::this_thread::sleep_for(finalize_retry_delay);
            written = m_storage.write_manifest(status);
        }
        if (!written) {
            log->error("audio_v3 session writer: failed to finalize manifest: {}", written.error());
        } else {
            note_losses_written(dropped);
            m_finalized.store(true, std::memory_order_release);
        }
    } catch (...) {
        m_panicked.store(true);
    }
}

}
