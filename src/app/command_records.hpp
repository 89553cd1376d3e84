#pragma once
// The argument records that commands read from their payload, declared member by member,
// and the one strict reader for all of them. A read record keeps only declared members,
// in declaration order, with absent optional members as null: the same normalization
// writes stored records back out.

#include "host/call.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::app {

using Json = support::json::Json;

enum class MemberType : std::uint8_t {
    Text,
    Bool,
    Count, // a non-negative integer: -1 and 1.5 are refused
    Bytes, // an array of integers 0 to 255
    Record,
};

struct RecordShape;

struct RecordMember {
    std::string_view name;
    MemberType type;
    bool optional { false };               // may be absent or null
    RecordShape const* record { nullptr }; // for MemberType::Record
};

struct RecordShape {
    std::string_view name;
    std::span<RecordMember const> members;
};

// Reads `value` as a record of `shape`. Error: the reader's description of the first bad
// or missing member ("missing field `recording_id`", …).
[[nodiscard]] std::expected<Json, std::string> read_record(RecordShape const& shape, Json const& value);

// Typed access to a record that read_record accepted; the accessors cannot fail on such a
// record (asking for an undeclared member or the wrong type is a programming error).
class RecordView {
public:
    RecordView(RecordShape const& shape, Json const& json);

    [[nodiscard]] std::string const& text(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> optional_text(std::string_view name) const;
    [[nodiscard]] bool boolean(std::string_view name) const;
    [[nodiscard]] std::uint64_t count(std::string_view name) const;
    [[nodiscard]] std::optional<std::uint64_t> optional_count(std::string_view name) const;
    [[nodiscard]] host::Bytes bytes(std::string_view name) const;
    [[nodiscard]] RecordView record(std::string_view name) const;
    [[nodiscard]] std::optional<RecordView> optional_record(std::string_view name) const;

    // The normalized record (declared members, declaration order, absent optionals null).
    [[nodiscard]] Json const& json() const { return *m_json; }
    [[nodiscard]] RecordShape const& shape() const { return *m_shape; }

private:
    Json const& member(std::string_view name, MemberType type) const;

    RecordShape const* m_shape;
    Json const* m_json;
};

// The records of the command table.
namespace records {
extern RecordShape const V3ClipRecorderStartOptions;
extern RecordShape const V3RecorderStartOptions;
extern RecordShape const V3SegmentListOptions;
extern RecordShape const V3SegmentReadOptions;
extern RecordShape const V3DiscardRecordingOptions;
extern RecordShape const V3SetDeliveryContextOptions;
extern RecordShape const ConfigInput;
extern RecordShape const StoredRecording;
extern RecordShape const StoredAudioSegment;
extern RecordShape const NativeCaptureStorageOptions;
extern RecordShape const NativeCaptureStartOptions;
extern RecordShape const NativeRecordingSyncConfigInput;
}

}
