#include "audio_v3/recording/delivery/pass.hpp"

#include "audio_v3/recording/format.hpp"
#include "audio_v3/recording/storage.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <set>
#include <span>

namespace nuvra::audio_v3::recording::delivery {

namespace {

namespace fs = std::filesystem;
using StoreResult = std::expected<void, std::string>;

auto logger() { return support::log::get("nuvra::audio_v3::recording::delivery::pass"); }

std::string sha256_hex(std::span<std::uint8_t const> bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

bool accepts_segments(std::string_view recording_status)
{
    return recording_status == "recording" || recording_status == "interrupted" || recording_status == "stopping";
}

class Pass {
public:
    Pass(fs::path const& root, HttpClient& client, ServerDisavowal& disavowal, HeartbeatTimes& heartbeats, PassClock const& clock)
        : m_root(root)
        , m_client(client)
        , m_disavowal(disavowal)
        , m_heartbeats(heartbeats)
        , m_clock(clock)
    {
    }

    DeliveryRunSummary summary;

    // False ends the whole pass (the lease is gone).
    bool handle(std::string const& id)
    {
        if (!m_client.config().lease.is_active())
            return false;
        if (!validate_recording_id(id))
            return true;
        fs::path dir = m_root / id;

        auto manifest_read = read_manifest(dir);
        if (!manifest_read) {
            logger()->warn("audio_v3 delivery: manifest read failed for {}: {}", id, manifest_read.error());
            return true;
        }
        if (!*manifest_read)
            return true;
        RecordingManifest const manifest = std::move(**manifest_read);
        RecordingStatus const status = manifest.status;

        if ((status == RecordingStatus::Blocked || status == RecordingStatus::Cancelled) && purge_if_expired(dir, id, manifest))
            return true;

        auto context_read = read_delivery_context(dir);
        if (!context_read) {
            logger()->warn("audio_v3 delivery: delivery context read failed for {}: {}", id, context_read.error());
            return true;
        }
        if (!*context_read)
            return true;
        std::string const client_id = (*context_read)->client_instance_id;

        switch (status) {
        case RecordingStatus::Blocked:
            return true;
        case RecordingStatus::Cancelled:
            announce_cancel(dir, id, client_id);
            return true;
        case RecordingStatus::Stopped:
            report_loss_once(dir, id, manifest);
            break;
        case RecordingStatus::Recording:
            if (!keep_alive(id, client_id))
                return true;
            break;
        }

        auto segments = list_segment_files_in_dir(dir);
        if (!segments) {
            logger()->warn("audio_v3 delivery: segment list failed for {}: {}", id, segments.error());
            return true;
        }
        if (status == RecordingStatus::Recording && segments->empty())
            return true;

        auto server = m_client.fetch_segment_manifest_status(id);
        if (!server) {
            summary.retryable_error_count += 1;
            return true;
        }
        bool const closed = server->audio_segments_closed_at.has_value();

        if (status == RecordingStatus::Stopped && !closed) {
            auto stopped = m_client.stop(id, client_id, manifest.segment_count);
            if (stopped) {
                summary.declared_stop_count += 1;
            } else if (stopped.error().kind == HttpErrorKind::Terminal) {
                summary.terminal_error_count += 1;
            } else {
                summary.retryable_error_count += 1;
                return true;
            }
        }

        if (!segments->empty())
            deliver_segments(dir, id, client_id, *segments, *server);

        if (status == RecordingStatus::Stopped && closed)
            remove_if_empty(dir);
        return true;
    }

private:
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
        if (cancelled || cancelled.error().kind == HttpErrorKind::Terminal || cancelled.error().kind == HttpErrorKind::Other) {
            auto removed = under_lease([&]() -> StoreResult { return remove_recording_dir(dir); });
            if (removed)
                summary.cancelled_recording_count += 1;
            else
                logger()->warn("audio_v3 delivery: cancelled recording cleanup failed: {}", removed.error());
            return;
        }
        summary.retryable_error_count += 1;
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
        if (auto last = m_heartbeats.find(id); last != m_heartbeats.end()) {
            auto elapsed = now > last->second ? now - last->second : std::chrono::steady_clock::duration::zero();
            if (elapsed < kHeartbeatInterval)
                return true;
        }
        auto answer = m_client.heartbeat(id, client_id);
        if (!answer) {
            summary.retryable_error_count += 1;
            return true;
        }
        summary.heartbeat_count += 1;
        m_heartbeats.insert_or_assign(id, now);
        if (answer->status == "recording")
            return true;
        auto newly = under_lease([&]() -> std::expected<bool, std::string> { return m_disavowal.disavow(id); });
        if (newly && *newly)
            (void)report_desktop_incident(m_client, id, "tauri_server_invalidated_recording", { { "server_status", answer->status } });
        return false;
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
            auto bytes = read_segment_file_in_dir(dir, index);
            if (!bytes) {
                logger()->warn("audio_v3 delivery: read segment {} of {} failed: {}", index, id, bytes.error());
                return;
            }
            auto payload = wav_payload(*bytes);
            if (!payload) {
                logger()->error("audio_v3 delivery: segment {} of {} is malformed: {}", index, id, payload.error());
                summary.terminal_error_count += 1;
                return;
            }
            std::string const checksum = sha256_hex(*payload);
            std::string pcm(reinterpret_cast<char const*>(payload->data()), payload->size());
            bytes->clear();
            bytes->shrink_to_fit();
            auto uploaded = m_client.upload_segment(id, client_id, index, checksum, std::move(pcm));
            if (uploaded) {
                auto deleted = under_lease([&]() -> StoreResult { return delete_segment_file_in_dir(dir, index); });
                if (deleted)
                    summary.uploaded_segment_count += 1;
                continue;
            }
            if (uploaded.error().kind == HttpErrorKind::Terminal) {
                logger()->warn("audio_v3 delivery: upload of segment {} of {} refused as terminal.", index, id);
                block(dir, id);
                return;
            }
            summary.retryable_error_count += 1;
            return;
        }
    }

    void remove_if_empty(fs::path const& dir)
    {
        auto left = list_segment_files_in_dir(dir);
        if (!left) {
            logger()->warn("audio_v3 delivery: cleanup list failed: {}", left.error());
            return;
        }
        if (!left->empty())
            return;
        auto removed = under_lease([&]() -> StoreResult { return remove_recording_dir(dir); });
        if (removed)
            summary.deleted_recording_count += 1;
        else
            logger()->warn("audio_v3 delivery: cleanup remove failed: {}", removed.error());
    }

    fs::path const& m_root;
    HttpClient& m_client;
    ServerDisavowal& m_disavowal;
    HeartbeatTimes& m_heartbeats;
    PassClock const& m_clock;
};

}

support::json::Json to_json(DeliveryRunSummary const& s)
{
    support::json::Json out = support::json::Json::object();
    out["scanned_recording_count"] = s.scanned_recording_count;
    out["heartbeat_count"] = s.heartbeat_count;
    out["declared_stop_count"] = s.declared_stop_count;
    out["uploaded_segment_count"] = s.uploaded_segment_count;
    out["dropped_confirmed_segment_count"] = s.dropped_confirmed_segment_count;
    out["deleted_recording_count"] = s.deleted_recording_count;
    out["cancelled_recording_count"] = s.cancelled_recording_count;
    out["blocked_recording_count"] = s.blocked_recording_count;
    out["expired_residue_count"] = s.expired_residue_count;
    out["retryable_error_count"] = s.retryable_error_count;
    out["terminal_error_count"] = s.terminal_error_count;
    return out;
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

std::expected<DeliveryRunSummary, std::string> sync_once(std::filesystem::path const& root, HttpClient& client, ServerDisavowal& disavowal,
    HeartbeatTimes& heartbeats, PassClock const& clock)
{
    auto ids = list_recording_ids_in_root(root);
    if (!ids)
        return std::unexpected(ids.error());
    Pass pass(root, client, disavowal, heartbeats, clock);
    pass.summary.scanned_recording_count = ids->size();
    for (auto const& id : *ids) {
        if (!pass.handle(id))
            break;
    }
    std::erase_if(heartbeats, [&](auto const& entry) { return !std::ranges::binary_search(*ids, entry.first); });
    return pass.summary;
}

}
