#pragma once
// The two JSON records of a recording directory, written compact with their keys always
// present and in a fixed order, and read strictly (duplicate keys, wrong number kinds,
// unknown statuses and trailing text are errors; unknown keys are ignored).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::audio_v3::recording {

enum class RecordingStatus { Recording,
    Stopped,
    Cancelled,
    Blocked };

// "recording", "stopped", "cancelled", "blocked".
[[nodiscard]] std::string_view status_text(RecordingStatus status);
[[nodiscard]] std::optional<RecordingStatus> parse_status(std::string_view text);

// manifest.json:
// {"recording_id":…,"status":…,"created_at_ms":…,"segment_count":…,
//  "lost_segment_count":…,"lost_buffer_count":…,"loss_reported":…}
struct RecordingManifest {
    std::string recording_id;
    RecordingStatus status { RecordingStatus::Recording };
    std::uint64_t created_at_ms { 0 };
    std::uint64_t segment_count { 0 };
    std::uint64_t lost_segment_count { 0 };
    std::uint64_t lost_buffer_count { 0 };
    bool loss_reported { false };

    bool operator==(RecordingManifest const&) const = default;
};

// delivery.json: {"session_uuid":…,"client_instance_id":…}. Values are not interpreted.
struct DeliveryContext {
    std::string session_uuid;
    std::string client_instance_id;

    bool operator==(DeliveryContext const&) const = default;
};

// Compact JSON. Error (text not valid UTF-8): the JSON writer's message.
[[nodiscard]] std::expected<std::string, std::string> serialize_manifest(RecordingManifest const& manifest);
[[nodiscard]] std::expected<std::string, std::string> serialize_delivery_context(DeliveryContext const& context);

// Error: the JSON reader's message (without the "Failed to parse …" prefix).
[[nodiscard]] std::expected<RecordingManifest, std::string> parse_manifest(std::string_view text);
[[nodiscard]] std::expected<DeliveryContext, std::string> parse_delivery_context(std::string_view text);

}
