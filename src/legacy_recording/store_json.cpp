// The JSON forms of the store's records: recording.json and each segment's metadata file.

#include "legacy_recording/store.hpp"

#include "legacy_recording/store_internal.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>

namespace nuvra::legacy_recording::store {

namespace sj = support::json;
using namespace internal;

// ---- JSON forms ----

std::string pretty(Json const& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// Reads by table: each key is paired with the field it fills, and the first member that is missing
// or of the wrong type ends the read with its error. The record is a local until the last line, so
// a caller gets either a whole record or an error text, not a half-filled one.
Result<StoredRecording> recording_from_json(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct StoredRecording", sj::type_name(value)));
    StoredRecording r;
    std::pair<std::string_view, std::string*> texts[] = {
        { "id", &r.id },
        { "sessionUuid", &r.session_uuid },
        { "recordingUuid", &r.recording_uuid },
        { "ownerClientId", &r.owner_client_id },
        { "status", &r.status },
        { "createdAt", &r.created_at },
        { "updatedAt", &r.updated_at },
        { "lastHeartbeatAt", &r.last_heartbeat_at },
        { "lastError", &r.last_error },
    };
    for (auto [key, field] : texts) {
        auto text = NUVRA_TRY_VALUE(text_member(value, key));
        *field = std::move(text);
    }
    // An empty optional is a valid outcome for these, unlike the texts above, which must be
    // present. A recording not yet stopped therefore reads back with stopRequestedAt empty rather
    // than failing.
    std::pair<std::string_view, std::optional<std::string>*> optionals[] = {
        { "stopRequestedAt", &r.stop_requested_at },
        { "captureClosedAt", &r.capture_closed_at },
        { "stopManifestDeclaredAt", &r.stop_manifest_declared_at },
    };
    for (auto [key, field] : optionals) {
        auto text = NUVRA_TRY_VALUE(sj::read_optional_string(value, key));
        *field = std::move(text);
    }
    auto expected = NUVRA_TRY_VALUE(sj::read_optional_u64(value, "expectedSegmentCount"));
    r.expected_segment_count = expected;
    return r;
}

// Members are read in the order in which wire_shape lists them, so with several missing the error
// names the earliest. Only presence and type are judged here; whether the id agrees with the UUID
// and index is left to validate_segment.
Result<StoredAudioSegmentMetadata> metadata_from_json(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct StoredAudioSegmentMetadata", sj::type_name(value)));
    StoredAudioSegmentMetadata m;
    std::pair<std::string_view, std::string*> texts[] = {
        { "id", &m.id },
        { "sessionUuid", &m.session_uuid },
        { "recordingUuid", &m.recording_uuid },
    };
    for (auto [key, field] : texts) {
        auto text = NUVRA_TRY_VALUE(text_member(value, key));
        *field = std::move(text);
    }
    std::pair<std::string_view, std::uint64_t*> counts[] = {
        { "segment_index", &m.segment_index },
        { "byte_size", &m.byte_size },
        { "duration_ms", &m.duration_ms },
    };
    for (auto [key, field] : counts) {
        auto count = NUVRA_TRY_VALUE(sj::read_u64(value, key));
        *field = count;
    }
    auto checksum = NUVRA_TRY_VALUE(text_member(value, "checksum_sha256"));
    m.checksum_sha256 = std::move(checksum);
    auto created = NUVRA_TRY_VALUE(text_member(value, "createdAt"));
    m.created_at = std::move(created);
    return m;
}

// The metadata keys and `bytes` sit in one flat object, so the same value is read twice. The
// metadata goes first because its reader refuses a non-object, which makes the key lookup below
// valid.
Result<StoredAudioSegment> segment_from_json(Json const& value)
{
    auto metadata = NUVRA_TRY_VALUE(metadata_from_json(value));
    auto it = value.find("bytes");
    if (it == value.end())
        return std::unexpected(std::string("missing field `bytes`"));
    if (!it->is_array())
        return std::unexpected(fmt::format("invalid type: {} for field `bytes`, expected a sequence of bytes", sj::type_name(*it)));
    StoredAudioSegment segment { std::move(metadata), {} };
    segment.bytes.reserve(it->size());
    // One bad element refuses the whole segment and is named by position: [0, 255, 256] fails at
    // index 2. The number of bytes is not compared with byte_size here; validate_segment does
    // that.
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto byte = sj::as_byte((*it)[i]);
        if (!byte)
            return std::unexpected(fmt::format("{} at index {} of field `bytes`", byte.error(), i));
        segment.bytes.push_back(*byte);
    }
    return segment;
}

// The encoding is checked before parsing so that bad UTF-8 gives the fixed text kInvalidUtf8 and
// not a parser message. Valid JSON of another kind, such as [] or 7, is refused too, so callers
// can look up keys at once.
Result<Json> parse_file_text(std::string_view text)
{
    if (!support::valid_utf8(text))
        return std::unexpected(std::string(kInvalidUtf8));
    auto parsed = NUVRA_TRY_VALUE(sj::parse(text, sj::Duplicates::Refuse));
    if (!parsed.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a JSON object", sj::type_name(parsed)));
    return parsed;
}

}
