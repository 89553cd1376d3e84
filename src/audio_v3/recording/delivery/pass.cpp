#include "audio_v3/recording/delivery/pass.hpp"

#include "recording_shared/format.hpp"
#include "audio_v3/recording/storage.hpp"
#include "support/hashing.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <span>
#include <tuple>

namespace nuvra::audio_v3::recording::delivery {

namespace {

namespace fs = std::filesystem;
using StoreResult = std::expected<void, std::string>;

auto logger() { return support::log::get("nuvra::audio_v3::recording::delivery::pass"); }

using support::sha256_hex;

bool accepts_segments(std::string_view recording_status)
{
    return recording_status == "recording" || recording_status == "interrupted" || recording_status == "stopping";
}

// When a live recording's next heartbeat is due; none: at once.
std::optional<std::chrono::steady_clock::time_point> due_at(PassMemory const& memory, std::string_view id)
{
    std::optional<std::chrono::steady_clock::time_point> next;
    if (auto last = memory.heartbeats.find(id); last != memory.heartbeats.end())
        next = last->second + kHeartbeatInterval;
    if (auto failed = memory.heartbeat_failed_at.find(id); failed != memory.heartbeat_failed_at.end())
        next = std::max(next.value_or(failed->second), failed->second + kHeartbeatRetryAfter);
    return next;
}

// The service's answer that it holds no such recording.
bool unknown_to_service(recording_shared::HttpError const& error) { return error.kind == recording_shared::HttpErrorKind::Other && error.status == 404; }

// A refusal the service gave this recording's own request: the recording waits, the
// other recordings and the worker do not.
bool held_back_kind(recording_shared::HttpErrorKind kind) { return kind == recording_shared::HttpErrorKind::Other || kind == recording_shared::HttpErrorKind::Forbidden; }

class Pass {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    Pass(fs::path const& root, HttpClient& client, ServerDisavowal& disavowal, PassMemory& memory, PassClock const& clock)
        : m_root(root)
        , m_client(client)
        , m_disavowal(disavowal)
        , m_memory(memory)
        , m_clock(clock)
    {
    }

    DeliveryRunSummary summary;

    // The live recordings of ids get their heartbeat before any other work. False ends the
    // whole pass (the lease is gone).
    bool heartbeat_live(std::vector<std::string> const& ids)
    {
        for (auto const& id : ids) {
            if (!m_client.config().lease.is_active())
                return false;
            if (!validate_recording_id(id))
                continue;
            auto client_id = live_client_id(id);
            if (!client_id)
                continue;
            m_beat.insert_or_assign(id, keep_alive(id, *client_id));
        }
        return true;
    }

    // Heartbeats the live recordings whose heartbeat fell due since the last look.
    void tend_live()
    {
        if (m_tending)
            return;
        m_tending = true;
        auto const now = m_clock.steady_now();
        std::vector<std::string> due;
        for (auto const& [id, client_id] : m_memory.live)
            if (heartbeat_due(id, now))
                due.push_back(id);
        for (auto const& id : due) {
            if (!m_client.config().lease.is_active())
                break;
            if (auto client_id = live_client_id(id))
                (void)keep_alive(id, *client_id);
        }
        m_tending = false;
    }

    // After another recording's turn: a live recording with segments ready since its own turn
    // has them delivered now, not a whole backlog later. False ends the whole pass.
    bool serve_live(std::string const& after)
    {
        if (m_serving)
            return true;
        m_serving = true;
        std::vector<std::string> ready;
        for (auto const& [id, client_id] : m_memory.live) {
            if (id == after)
                continue;
            auto segments = list_segment_files_in_dir(m_root / id);
            if (segments && !segments->empty())
                ready.push_back(id);
        }
        bool go_on = true;
        for (auto const& id : ready)
            if (go_on)
                go_on = handle(id);
        m_serving = false;
        return go_on;
    }

    // False ends the whole pass (the lease is gone).
    bool handle(std::string const& id)
    {
        m_worked = false;
        m_held_now = false;
        bool const go_on = handle_recording(id);
        if (m_worked && !m_held_now)
            m_memory.backoffs.erase(id);
        return go_on;
    }

private:
    bool handle_recording(std::string const& id)
    {
        if (!m_client.config().lease.is_active())
            return false;
        if (!validate_recording_id(id))
            return true;
        tend_live();
        fs::path dir = m_root / id;
        if (is_delivery_halted(dir))
            return true; // reported once already; nothing more can be done from here

        auto manifest_read = read_manifest_checked(dir);
        if (!manifest_read) {
            if (manifest_read.error().undeliverable)
                halt(dir, id, "manifest_unreadable", manifest_read.error().message);
            else
                logger()->warn("audio_v3 delivery: manifest read failed for {}: {}", id, manifest_read.error().message);
            return true;
        }
        if (!*manifest_read)
            return true;
        RecordingManifest const manifest = std::move(**manifest_read);
        RecordingStatus const status = manifest.status;
        if (status != RecordingStatus::Recording)
            m_memory.live.erase(id);

        if ((status == RecordingStatus::Blocked || status == RecordingStatus::Cancelled) && purge_if_expired(dir, id, manifest))
            return true;

        auto context_read = read_delivery_context_checked(dir);
        if (!context_read) {
            if (context_read.error().undeliverable)
                halt(dir, id, "delivery_context_unreadable", context_read.error().message);
            else
                logger()->warn("audio_v3 delivery: delivery context read failed for {}: {}", id, context_read.error().message);
            return true;
        }
        if (!*context_read)
            return true;
        std::string const client_id = (*context_read)->client_instance_id;

        switch (status) {
        case RecordingStatus::Blocked:
            return true;
        case RecordingStatus::Cancelled:
            if (held_back(id))
                return true;
            announce_cancel(dir, id, client_id);
            return true;
        case RecordingStatus::Stopped:
            if (held_back(id))
                return true;
            report_loss_once(dir, id, manifest);
            break;
        case RecordingStatus::Recording: {
            m_memory.live.insert_or_assign(id, client_id);
            auto beat = m_beat.find(id);
            bool const go_on = beat != m_beat.end() ? beat->second : keep_alive(id, client_id);
            if (!go_on || held_back(id))
                return true;
            break;
        }
        }

        auto segments = list_segment_files_in_dir(dir);
        if (!segments) {
            logger()->warn("audio_v3 delivery: segment list failed for {}: {}", id, segments.error());
            return true;
        }
        // A stopped recording is what its count says: a file beyond it is not part of it
        // (the service would refuse it) and goes with the folder once the rest is delivered.
        if (status == RecordingStatus::Stopped)
            std::erase_if(*segments, [&](SegmentFile const& s) { return s.segment_index >= manifest.segment_count; });
        if (status == RecordingStatus::Recording && segments->empty())
            return true;

        tend_live();
        auto server = m_client.fetch_segment_manifest_status(id);
        if (!server) {
            if (status == RecordingStatus::Stopped && unknown_to_service(server.error()) && !stop_unknown(dir, id, client_id, manifest.segment_count))
                return true;
            count_retryable(id, server.error().kind);
            return true;
        }
        bool const closed = server->audio_segments_closed_at.has_value();

        if (status == RecordingStatus::Stopped && !closed) {
            tend_live();
            auto stopped = m_client.stop(id, client_id, manifest.segment_count);
            if (stopped) {
                summary.declared_stop_count += 1;
            } else if (stopped.error().kind == recording_shared::HttpErrorKind::Terminal) {
                summary.terminal_error_count += 1;
            } else if (stopped.error().kind == recording_shared::HttpErrorKind::Other) {
                // The service refused the count itself: sending it again cannot help.
                halt(dir, id, "stop_refused", stopped.error().message);
                return true;
            } else {
                count_retryable(id, stopped.error().kind);
                return true;
            }
        }

        if (!segments->empty())
            deliver_segments(dir, id, client_id, *segments, *server);

        if (status == RecordingStatus::Stopped && !closed)
            account_missing_segments(dir, id, manifest, *segments, *server);
        if (status == RecordingStatus::Stopped && closed)
            remove_if_delivered(dir, id, manifest.segment_count);
        return true;
    }

    // The client_instance_id of a recording that is live on disk now, else none (and it
    // is no longer remembered as live).
    std::optional<std::string> live_client_id(std::string const& id)
    {
        fs::path dir = m_root / id;
        auto manifest = read_manifest(dir);
        if (manifest && *manifest && (*manifest)->status == RecordingStatus::Recording) {
            auto context = read_delivery_context(dir);
            if (context && *context) {
                m_memory.live.insert_or_assign(id, (*context)->client_instance_id);
                return (*context)->client_instance_id;
            }
        }
        m_memory.live.erase(id);
        return std::nullopt;
    }

    bool heartbeat_due(std::string const& id, TimePoint now) const
    {
        auto next = due_at(m_memory, id);
        return !next || *next <= now;
    }

    // True while the recording's back-off runs; otherwise its work starts now.
    bool held_back(std::string const& id)
    {
        auto backoff = m_memory.backoffs.find(id);
        if (backoff != m_memory.backoffs.end() && m_clock.steady_now() < backoff->second.due)
            return true;
        m_worked = true;
        return false;
    }

    void count_retryable(std::string const& id, recording_shared::HttpErrorKind kind)
    {
        summary.retryable_error_count += 1;
        if (!held_back_kind(kind))
            return;
        summary.held_back_error_count += 1;
        m_held_now = true;
        auto [entry, fresh] = m_memory.backoffs.try_emplace(id);
        if (!fresh)
            entry->second.delay = std::min(entry->second.delay * 2, kRecordingBackoffMax);
        entry->second.due = m_clock.steady_now() + entry->second.delay;
    }

    template<typename Work>
    auto under_lease(Work&& work)
    {
        return m_client.config().with_active(std::forward<Work>(work));
    }

    // True when the recording was handled (purged or not): it is past the age limit.
    bool purge_if_expired(fs::path const& dir, std::string const& id, RecordingManifest const& manifest)
    {
        std::uint64_t now = m_clock.wall_epoch_ms();
        std::uint64_t age = now > manifest.created_at_ms ? now - manifest.created_at_ms : 0;
        if (age <= kResidueAgeLimitMs)
            return false;
        std::string const age_days = std::to_string(age / kDayMs);
        std::string const status { status_text(manifest.status) };
        (void)report_desktop_incident(m_client, id, "tauri_local_residue_purged", { { "age_days", age_days }, { "residue_status", status } });
        auto removed = under_lease([&]() -> StoreResult { return remove_recording_dir(dir); });
        if (removed) {
            summary.expired_residue_count += 1;
            logger()->info("audio_v3 delivery: purged expired local residue {} (status={}, age_days={}).", id, status, age_days);
        } else {
            logger()->warn("audio_v3 delivery: failed to purge expired residue {}: {}", id, removed.error());
        }
        return true;
    }

    void announce_cancel(fs::path const& dir, std::string const& id, std::string const& client_id)
    {
        auto cancelled = m_client.cancel(id, client_id);
        if (cancelled || cancelled.error().kind == recording_shared::HttpErrorKind::Terminal || cancelled.error().kind == recording_shared::HttpErrorKind::Other) {
            auto removed = under_lease([&]() -> StoreResult { return remove_recording_dir(dir); });
            if (removed)
                summary.cancelled_recording_count += 1;
            else
                logger()->warn("audio_v3 delivery: cancelled recording cleanup failed: {}", removed.error());
            return;
        }
        count_retryable(id, cancelled.error().kind);
    }

    // A recording that cannot be delivered from here (its manifest or delivery context is
    // damaged, or the service refused its count): the service is told once, then every
    // pass leaves it alone. A service that will not take the report (it does not know the
    // recording) is not asked again either; a failed request is tried next pass.
    void halt(fs::path const& dir, std::string const& id, std::string_view reason, std::string const& detail)
    {
        logger()->error("audio_v3 delivery: recording {} cannot be delivered ({}): {}", id, reason, detail);
        auto reported = m_client.report_incident(id, "tauri_recording_undeliverable", { { "reason", std::string(reason) } });
        if (!reported) {
            logger()->warn("audio_v3 delivery: failed to report incident {} for {}: {}", "tauri_recording_undeliverable", id, reported.error().message);
            if (reported.error().kind != recording_shared::HttpErrorKind::Other) {
                count_retryable(id, reported.error().kind);
                return;
            }
        }
        summary.terminal_error_count += 1;
        auto marked = under_lease([&]() -> StoreResult { return mark_delivery_halted(dir, reason); });
        if (!marked)
            logger()->warn("audio_v3 delivery: failed to mark recording {} halted: {}", id, marked.error());
    }

    // A stopped recording the service says it does not know. The page has its delivery
    // context written before it declares the recording, so a kill between the two leaves
    // one whose declaration never arrived: the stop it is owed is declared once, and a
    // refusal settles it like any refused stop (told once, left alone, its audio kept on
    // disk). A stop the service takes after all means it knew the recording: the next
    // status answer, after this recording's back-off, goes on from there. False when the
    // recording is settled and nothing more is counted for it.
    bool stop_unknown(fs::path const& dir, std::string const& id, std::string const& client_id, std::uint64_t segment_count)
    {
        tend_live();
        auto stopped = m_client.stop(id, client_id, segment_count);
        if (stopped) {
            summary.declared_stop_count += 1;
            return true;
        }
        if (stopped.error().kind != recording_shared::HttpErrorKind::Other)
            return true;
        halt(dir, id, "stop_refused", stopped.error().message);
        return false;
    }

    // Indexes below the count that are neither on disk nor held by the service are lost
    // (deleted or damaged outside the app): they are counted as lost segments and
    // reported with the capture's own losses, once.
    void account_missing_segments(fs::path const& dir, std::string const& id, RecordingManifest const& manifest,
        std::vector<SegmentFile> const& listed, SegmentManifestStatus const& server)
    {
        std::set<std::uint64_t> present;
        for (auto index : server.confirmed_segment_indexes)
            if (index < manifest.segment_count)
                present.insert(index);
        for (auto const& segment : listed)
            present.insert(segment.segment_index); // below the count, see handle_recording
        std::uint64_t const missing = manifest.segment_count - present.size();
        if (missing <= manifest.lost_segment_count)
            return;
        logger()->warn("audio_v3 delivery: {} segment(s) of {} are neither on disk nor on the service; reporting them lost.", missing, id);
        auto raised = under_lease([&]() -> std::expected<bool, std::string> { return raise_lost_segment_count(dir, missing); });
        if (!raised) {
            logger()->warn("audio_v3 delivery: failed to count lost segments of {}: {}", id, raised.error());
            return;
        }
        auto updated = read_manifest(dir);
        if (updated && *updated)
            report_loss_once(dir, id, **updated);
    }

    void report_loss_once(fs::path const& dir, std::string const& id, RecordingManifest const& manifest)
    {
        if ((manifest.lost_segment_count == 0 && manifest.lost_buffer_count == 0) || manifest.loss_reported)
            return;
        IncidentDetails details {
            { "lost_buffer_count", std::to_string(manifest.lost_buffer_count) },
            { "lost_segment_count", std::to_string(manifest.lost_segment_count) },
        };
        if (!report_desktop_incident(m_client, id, "tauri_capture_data_loss", details))
            return;
        auto marked = under_lease([&]() -> StoreResult { return mark_capture_loss_reported(dir); });
        if (!marked)
            logger()->warn("audio_v3 delivery: failed to mark capture loss reported for {}: {}", id, marked.error());
    }

    // The heartbeat of a live recording. False: this recording does nothing more this pass.
    bool keep_alive(std::string const& id, std::string const& client_id)
    {
        auto now = m_clock.steady_now();
        if (auto last = m_memory.heartbeats.find(id); last != m_memory.heartbeats.end()) {
            auto elapsed = now > last->second ? now - last->second : std::chrono::steady_clock::duration::zero();
            if (elapsed < kHeartbeatInterval)
                return true;
        }
        auto answer = m_client.heartbeat(id, client_id);
        if (!answer) {
            summary.retryable_error_count += 1;
            m_memory.heartbeat_failed_at.insert_or_assign(id, m_clock.steady_now());
            // One failed request is not an outage: the page is told from the second in a row
            // that found no service (no answer, or the service failing).
            auto const kind = answer.error().kind;
            bool const unreached = kind == recording_shared::HttpErrorKind::Network || kind == recording_shared::HttpErrorKind::Server;
            if (unreached && ++m_memory.heartbeat_failures[id] >= kUnreachableAfterFailedHeartbeats)
                (void)under_lease([&]() -> StoreResult {
                    m_disavowal.set_unreachable(id, true);
                    return {};
                });
            return true;
        }
        summary.heartbeat_count += 1;
        m_memory.heartbeats.insert_or_assign(id, now);
        m_memory.heartbeat_failed_at.erase(id);
        reached(id);
        // "interrupted" (an outage outlasted the service's heartbeat timeout) and "stopping"
        // still take segments and the stop: the capture goes on and its heartbeats resume
        // it. Only a status that takes nothing more disavows the recording.
        if (accepts_segments(answer->status))
            return true;
        auto newly = under_lease([&]() -> std::expected<bool, std::string> { return m_disavowal.disavow(id); });
        if (newly && *newly)
            (void)report_desktop_incident(m_client, id, "tauri_server_invalidated_recording", { { "server_status", answer->status } });
        return false;
    }

    // The service answered one of the recording's requests: whatever was told of an outage ends.
    void reached(std::string const& id)
    {
        if (m_memory.heartbeat_failures.erase(id) > 0)
            (void)under_lease([&]() -> StoreResult {
                m_disavowal.set_unreachable(id, false);
                return {};
            });
    }

    void block(fs::path const& dir, std::string const& id)
    {
        summary.blocked_recording_count += 1;
        summary.terminal_error_count += 1;
        (void)report_desktop_incident(m_client, id, "tauri_delivery_blocked", { { "reason", "server_manifest_closed" } });
        auto marked = under_lease([&]() -> StoreResult { return mark_recording_blocked(dir); });
        if (marked)
            logger()->warn("audio_v3 delivery: recording {} has unconfirmed local segments but the server manifest is closed; marking it blocked and leaving it on disk.", id);
        else
            logger()->warn("audio_v3 delivery: failed to mark recording {} blocked: {}", id, marked.error());
    }

    // A segment file that can never be delivered (a link, not a file, too large, a header
    // or length that is not canonical audio). Retrying cannot help and stopping at it would
    // strand every later segment, so it is told to the service once and set aside; the
    // segments after it go on. Until the incident is accepted it stays where it is.
    void set_aside(fs::path const& dir, std::string const& id, std::uint64_t index, std::string const& reason)
    {
        logger()->error("audio_v3 delivery: segment {} of {} is malformed: {}", index, id, reason);
        summary.terminal_error_count += 1;
        if (!report_desktop_incident(m_client, id, "tauri_segment_undeliverable", { { "reason", reason }, { "segment_index", std::to_string(index) } }))
            return;
        auto aside = under_lease([&]() -> StoreResult { return set_aside_segment_file(dir, index); });
        if (!aside)
            logger()->warn("audio_v3 delivery: failed to set aside segment {} of {}: {}", index, id, aside.error());
    }

    void deliver_segments(fs::path const& dir, std::string const& id, std::string const& client_id, std::vector<SegmentFile> const& segments,
        SegmentManifestStatus const& server)
    {
        std::set<std::uint64_t> const confirmed(server.confirmed_segment_indexes.begin(), server.confirmed_segment_indexes.end());
        bool const all_confirmed = std::ranges::all_of(segments, [&](SegmentFile const& s) { return confirmed.contains(s.segment_index); });
        if (!all_confirmed && (server.audio_segments_closed_at || !accepts_segments(server.recording_status))) {
            block(dir, id);
            return;
        }

        auto const started = m_clock.steady_now();
        for (auto const& segment : segments) {
            if (!m_client.config().lease.is_active())
                return;
            std::uint64_t const index = segment.segment_index;
            if (confirmed.contains(index)) {
                auto deleted = under_lease([&]() -> StoreResult { return delete_segment_file_in_dir(dir, index); });
                if (deleted)
                    summary.dropped_confirmed_segment_count += 1;
                continue;
            }
            if (m_clock.steady_now() - started >= kUploadBudgetPerRecording)
                return; // the rest waits for the next pass, a couple of seconds away
            tend_live();
            auto bytes = read_segment_for_delivery(dir, index);
            if (!bytes) {
                if (bytes.error().undeliverable) {
                    set_aside(dir, id, index, bytes.error().message);
                    continue;
                }
                logger()->warn("audio_v3 delivery: read segment {} of {} failed: {}", index, id, bytes.error().message);
                return;
            }
            auto payload = recording_shared::wav_payload(*bytes);
            if (!payload) {
                set_aside(dir, id, index, payload.error());
                continue;
            }
            std::string const checksum = sha256_hex(*payload);
            std::string pcm(reinterpret_cast<char const*>(payload->data()), payload->size());
            bytes->clear();
            bytes->shrink_to_fit();
            auto uploaded = m_client.upload_segment(id, client_id, index, checksum, std::move(pcm), [this] { tend_live(); });
            if (uploaded) {
                auto deleted = under_lease([&]() -> StoreResult { return delete_segment_file_in_dir(dir, index); });
                if (deleted)
                    summary.uploaded_segment_count += 1;
                reached(id);
                continue;
            }
            if (uploaded.error().kind == recording_shared::HttpErrorKind::Terminal) {
                logger()->warn("audio_v3 delivery: upload of segment {} of {} refused as terminal.", index, id);
                block(dir, id);
                return;
            }
            count_retryable(id, uploaded.error().kind);
            return;
        }
    }

    // The service holds the whole recording: the folder goes with whatever it still holds
    // (files beyond the count, segments set aside). A segment below the count still on
    // disk keeps it (the recording was blocked over it).
    void remove_if_delivered(fs::path const& dir, std::string const& id, std::uint64_t segment_count)
    {
        auto left = list_segment_files_in_dir(dir);
        if (!left) {
            logger()->warn("audio_v3 delivery: cleanup list failed: {}", left.error());
            return;
        }
        if (std::ranges::any_of(*left, [&](SegmentFile const& s) { return s.segment_index < segment_count; }))
            return;
        if (!left->empty())
            logger()->warn("audio_v3 delivery: removing completed recording {} with {} segment file(s) beyond its count of {}.", id, left->size(), segment_count);
        auto removed = under_lease([&]() -> StoreResult { return remove_recording_dir(dir); });
        if (removed)
            summary.deleted_recording_count += 1;
        else
            logger()->warn("audio_v3 delivery: cleanup remove failed: {}", removed.error());
    }

    fs::path const& m_root;
    HttpClient& m_client;
    ServerDisavowal& m_disavowal;
    PassMemory& m_memory;
    PassClock const& m_clock;
    // This pass's heartbeat outcome per live recording (false: disavowed, nothing more).
    std::map<std::string, bool, std::less<>> m_beat;
    bool m_tending { false };
    bool m_serving { false };
    bool m_worked { false };
    bool m_held_now { false };
};

}

PassClock PassClock::system()
{
    return { [] { return now_epoch_ms(); }, [] { return std::chrono::steady_clock::now(); } };
}

bool report_desktop_incident(HttpClient& client, std::string_view recording_id, std::string_view code, IncidentDetails const& details)
{
    auto reported = client.report_incident(recording_id, code, details);
    if (reported)
        return true;
    logger()->warn("audio_v3 delivery: failed to report incident {} for {}: {}", code, recording_id, reported.error().message);
    return false;
}

std::optional<std::chrono::steady_clock::time_point> PassMemory::next_heartbeat_due() const
{
    std::optional<TimePoint> earliest;
    for (auto const& [id, client_id] : live) {
        auto due = due_at(*this, id).value_or(TimePoint::min());
        earliest = std::min(earliest.value_or(due), due);
    }
    return earliest;
}

std::vector<std::string> delivery_order(std::filesystem::path const& root, std::vector<std::string> ids, PassMemory const& memory)
{
    // The recording being made (or just stopped: live at the last pass) first, then the
    // others by their start, oldest first; one whose manifest cannot be read goes last, and
    // its own turn tells why.
    struct Key {
        bool live;
        std::uint64_t started;
    };
    std::map<std::string, Key, std::less<>> keys;
    for (auto const& id : ids) {
        Key key { memory.live.contains(id), std::numeric_limits<std::uint64_t>::max() };
        if (validate_recording_id(id)) {
            if (auto manifest = read_manifest(root / id); manifest && *manifest) {
                key.live = key.live || (*manifest)->status == RecordingStatus::Recording;
                key.started = (*manifest)->created_at_ms;
            }
        }
        keys.emplace(id, key);
    }
    std::ranges::stable_sort(ids, [&](std::string const& a, std::string const& b) {
        auto const &ka = keys.at(a), &kb = keys.at(b);
        return std::tuple(!ka.live, ka.started) < std::tuple(!kb.live, kb.started);
    });
    return ids;
}

std::expected<DeliveryRunSummary, std::string> sync_once(std::filesystem::path const& root, HttpClient& client, ServerDisavowal& disavowal,
    PassMemory& memory, PassClock const& clock)
{
    auto ids = NUVRA_TRY_VALUE(list_recording_ids_in_root(root));
    auto const ordered = delivery_order(root, ids, memory);
    Pass pass(root, client, disavowal, memory, clock);
    pass.summary.scanned_recording_count = ids.size();
    if (pass.heartbeat_live(ordered)) {
        for (auto const& id : ordered) {
            if (!pass.handle(id) || !pass.serve_live(id))
                break;
        }
    }
    auto unlisted = [&](auto const& entry) { return !std::ranges::binary_search(ids, entry.first); };
    std::erase_if(memory.heartbeats, unlisted);
    std::erase_if(memory.heartbeat_failed_at, unlisted);
    std::erase_if(memory.heartbeat_failures, unlisted);
    std::erase_if(memory.live, unlisted);
    std::erase_if(memory.backoffs, unlisted);
    return pass.summary;
}

DeliveryRunSummary send_due_heartbeats(std::filesystem::path const& root, HttpClient& client, ServerDisavowal& disavowal, PassMemory& memory,
    PassClock const& clock)
{
    Pass pass(root, client, disavowal, memory, clock);
    pass.tend_live();
    return pass.summary;
}

}
