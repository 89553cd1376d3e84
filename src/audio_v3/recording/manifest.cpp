/*
 * Turns the manifest and the delivery context into JSON text and back. The serializers fill an
 * object and hand it to one strict dump. The parsers read key by key and return the first error
 * they meet, so a caller gets either a complete record or a message. The status words come from a
 * single table that serves both directions.
 */
#include "audio_v3/recording/manifest.hpp"

#include "recording_shared/service_client.hpp"
#include "support/json.hpp"
#include "support/try.hpp"

#include <fmt/format.h>

namespace nuvra::audio_v3::recording {

namespace json = support::json;

namespace {

// The strict handler makes the library throw on text that is not valid UTF-8. The exception is
// caught here and becomes an ordinary error, so callers need no try block.
std::expected<std::string, std::string> dump_strict(json::Json const& value)
{
    try {
        return value.dump(-1, ' ', false, json::Json::error_handler_t::strict);
    } catch (json::Json::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Absent keys take the default; present ones must have the right type (null included).
std::expected<std::uint64_t, std::string> u64_or_zero(json::Json const& object, std::string_view key)
{
    // A manifest without the key still loads: with no "lost_segment_count" the count is 0, while
    // "lost_segment_count":"3" is an error.
    if (!object.contains(key))
        return 0;
    return json::read_u64(object, key);
}

}

std::string_view status_text(RecordingStatus status)
{
    switch (status) {
    case RecordingStatus::Recording: return "recording";
    case RecordingStatus::Stopped: return "stopped";
    case RecordingStatus::Cancelled: return "cancelled";
    case RecordingStatus::Blocked: return "blocked";
    }
    return "recording";
}

std::optional<RecordingStatus> parse_status(std::string_view text)
{
    // Searching through status_text keeps reading and writing in step. The match is exact, so
    // "Stopped" is unknown. A new status has to be added to this list too, or it could be written
    // but not read back.
    for (auto status : { RecordingStatus::Recording, RecordingStatus::Stopped, RecordingStatus::Cancelled, RecordingStatus::Blocked })
        if (status_text(status) == text)
            return status;
    return std::nullopt;
}

std::expected<std::string, std::string> serialize_manifest(RecordingManifest const& m)
{
    json::Json value = json::Json::object();
    value["recording_id"] = m.recording_id;
    value["status"] = std::string(status_text(m.status));
    value["created_at_ms"] = m.created_at_ms;
    value["segment_count"] = m.segment_count;
    value["lost_segment_count"] = m.lost_segment_count;
    value["lost_buffer_count"] = m.lost_buffer_count;
    value["loss_reported"] = m.loss_reported;
    return dump_strict(value);
}

std::expected<std::string, std::string> serialize_delivery_context(DeliveryContext const& c)
{
    json::Json value = json::Json::object();
    value["session_uuid"] = c.session_uuid;
    value["client_instance_id"] = c.client_instance_id;
    return dump_strict(value);
}

std::expected<RecordingManifest, std::string> parse_manifest(std::string_view text)
{
    auto object = NUVRA_TRY_VALUE(recording_shared::parse_object(text));
    RecordingManifest m;
    auto id = NUVRA_TRY_VALUE(json::read_string(object, "recording_id"));
    m.recording_id = std::move(id);
    auto status = NUVRA_TRY_VALUE(json::read_string(object, "status"));
    auto parsed = parse_status(status);
    // An unknown status fails the whole manifest. Falling back to a default could make a finished
    // recording look like a running one.
    if (!parsed)
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `recording`, `stopped`, `cancelled`, `blocked`", status));
    m.status = *parsed;
    auto created = NUVRA_TRY_VALUE(json::read_u64(object, "created_at_ms"));
    m.created_at_ms = created;
    auto count = NUVRA_TRY_VALUE(json::read_u64(object, "segment_count"));
    m.segment_count = count;
    auto lost_segments = NUVRA_TRY_VALUE(u64_or_zero(object, "lost_segment_count"));
    m.lost_segment_count = lost_segments;
    auto lost_buffers = NUVRA_TRY_VALUE(u64_or_zero(object, "lost_buffer_count"));
    m.lost_buffer_count = lost_buffers;
    // When the key is absent the field keeps its default, false, so the loss counts as not yet
    // reported.
    if (object.contains("loss_reported")) {
        auto reported = NUVRA_TRY_VALUE(json::read_bool(object, "loss_reported"));
        m.loss_reported = reported;
    }
    return m;
}

std::expected<DeliveryContext, std::string> parse_delivery_context(std::string_view text)
{
    auto object = NUVRA_TRY_VALUE(recording_shared::parse_object(text));
    auto session = NUVRA_TRY_VALUE(json::read_string(object, "session_uuid"));
    auto client = NUVRA_TRY_VALUE(json::read_string(object, "client_instance_id"));
    // The initializer is positional and both fields are strings, so swapping the two would still
    // compile.
    return DeliveryContext { std::move(session), std::move(client) };
}

}
