/*
 * Turns a command's JSON payload into a normalized record and then gives typed access to it. The
 * constexpr tables at the end describe the records. read_record walks such a table and passes each
 * present value to read_member, which calls read_record again for a nested record. Bad input comes
 * back as an error string, while misuse of a RecordView ends the process. A view should only be
 * put over JSON that read_record returned for the same shape, because the accessors rely on the
 * checks made there.
 */
#include "app/command_records.hpp"
#include "support/try.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace nuvra::app {

namespace {

// Being noreturn lets member() end in a call to this without returning a reference.
[[noreturn]] void contract_violation(std::string_view what, std::string_view name)
{
    // A string_view need not end in a null character, so each length is passed as the precision of
    // its %.*s.
    std::fprintf(stderr, "record contract violated: %.*s `%.*s`\n", static_cast<int>(what.size()), what.data(),
        static_cast<int>(name.size()), name.data());
    std::abort();
}

std::string wrong_type(Json const& value, std::string_view expected, std::string_view field)
{
    return fmt::format("invalid type: {} for field `{}`, expected {}", support::json::type_name(value), field, expected);
}

// Callers handle absent members and optional nulls first. A null in a required text, boolean,
// bytes or record member does get here and is refused by the type check.
std::expected<Json, std::string> read_member(RecordMember const& member, Json const& value)
{
    switch (member.type) {
    case MemberType::Text:
        if (!value.is_string())
            return std::unexpected(wrong_type(value, "a string", member.name));
        return value;
    case MemberType::Bool:
        if (!value.is_boolean())
            return std::unexpected(wrong_type(value, "a boolean", member.name));
        return value;
    case MemberType::Count: {
        auto count = support::json::as_u64(value);
        if (!count)
            return std::unexpected(fmt::format("{} for field `{}`", count.error(), member.name));
        // Stores the converted number rather than the input value, so count() later reads back
        // exactly what was checked here.
        return Json(*count);
    }
    case MemberType::Bytes: {
        if (!value.is_array())
            return std::unexpected(wrong_type(value, "a sequence of bytes", member.name));
        // Checks each element now, because bytes() later narrows them without looking. The first
        // bad one ends the read, and its index is in the message.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto byte = support::json::as_byte(value[i]); !byte)
                return std::unexpected(fmt::format("{} at index {} of field `{}`", byte.error(), i, member.name));
        }
        return value;
    }
    case MemberType::Record: {
        // The nested value may itself be in object or array form. member.record is dereferenced
        // unchecked, so a Record member must be declared with its shape.
        return NUVRA_TRY_VALUE(read_record(*member.record, value));
    }
    }
    // Each case above returns, so only a value outside the enumerators gets here.
    return std::unexpected(std::string("unknown member type"));
}

}

namespace {

// The array form of a record: its members' values in declaration order. Members after the
// last required one may be left off (they read as null).
std::expected<Json, std::string> read_record_array(RecordShape const& shape, Json const& value)
{
    // One past the last required member, not the number of required ones. V3RecorderStartOptions
    // has a required and then an optional member, so required is 1 and total is 2, and arrays of
    // one or two values pass. An optional member placed before a required one could not be left
    // off; its place would need a null.
    std::size_t required = 0;
    for (std::size_t i = 0; i < shape.members.size(); ++i)
        if (!shape.members[i].optional)
            required = i + 1;
    std::size_t const total = shape.members.size();
    if (value.size() < required || value.size() > total) {
        if (required == total)
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), shape.name, total));
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} to {} elements", value.size(), shape.name, required, total));
    }
    Json out = Json::object();
    for (std::size_t i = 0; i < total; ++i) {
        auto const& member = shape.members[i];
        // The length check has passed, so an index beyond the array can only belong to a trailing
        // optional member. A required member is never filled with null here.
        if (i >= value.size() || (member.optional && value[i].is_null())) {
            out[member.name] = nullptr;
            continue;
        }
        out[member.name] = NUVRA_TRY_VALUE(read_member(member, value[i]));
    }
    return out;
}

}

std::expected<Json, std::string> read_record(RecordShape const& shape, Json const& value)
{
    // Must come before the object check, which would refuse an array.
    if (value.is_array())
        return read_record_array(shape, value);
    if (!value.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct {}", support::json::type_name(value), shape.name));
    Json out = Json::object();
    // Walks the declared members, not the payload's keys, so unknown keys are dropped without an
    // error and the payload's own order has no effect.
    for (auto const& member : shape.members) {
        auto it = value.find(member.name);
        // For an optional member, absent and null mean the same. A required member that is present
        // but null goes on to read_member and is reported there as a wrong type, not as missing.
        if (it == value.end() || (member.optional && it->is_null())) {
            if (!member.optional)
                return std::unexpected(fmt::format("missing field `{}`", member.name));
            out[member.name] = nullptr;
            continue;
        }
        out[member.name] = NUVRA_TRY_VALUE(read_member(member, *it));
    }
    return out;
}

// Keeps only pointers, so the shape and the JSON must both outlive the view and any view made from
// it. A temporary Json passed here would leave it dangling.
RecordView::RecordView(RecordShape const& shape, Json const& json)
    : m_shape(&shape)
    , m_json(&json)
{
}

// Checks the name and type against the shape before touching the JSON, so a wrong request aborts
// even when the JSON happens to hold a key of that name.
Json const& RecordView::member(std::string_view name, MemberType type) const
{
    for (auto const& m : m_shape->members) {
        if (m.name != name)
            continue;
        if (m.type != type)
            contract_violation("wrong type asked for member", name);
        auto it = m_json->find(name);
        // read_record writes every declared member, with null for absent optional ones. A missing
        // key therefore means that this JSON was not read with this shape.
        if (it == m_json->end())
            contract_violation("record was not read for member", name);
        return *it;
    }
    contract_violation("undeclared member", name);
}

// The reference points into the viewed JSON and is valid only while that JSON lives unchanged.
// optional_text returns a copy instead.
std::string const& RecordView::text(std::string_view name) const
{
    auto const& value = member(name, MemberType::Text);
    if (!value.is_string())
        contract_violation("optional member read as required", name);
    return value.get_ref<std::string const&>();
}

std::optional<std::string> RecordView::optional_text(std::string_view name) const
{
    auto const& value = member(name, MemberType::Text);
    if (value.is_null())
        return std::nullopt;
    return value.get<std::string>();
}

bool RecordView::boolean(std::string_view name) const
{
    auto const& value = member(name, MemberType::Bool);
    if (!value.is_boolean())
        contract_violation("optional member read as required", name);
    return value.get<bool>();
}

// Only null is ruled out here; that the value is a non-negative integer was settled by
// read_member.
std::uint64_t RecordView::count(std::string_view name) const
{
    auto const& value = member(name, MemberType::Count);
    if (value.is_null())
        contract_violation("optional member read as required", name);
    return value.get<std::uint64_t>();
}

std::optional<std::uint64_t> RecordView::optional_count(std::string_view name) const
{
    auto const& value = member(name, MemberType::Count);
    if (value.is_null())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

host::Bytes RecordView::bytes(std::string_view name) const
{
    auto const& value = member(name, MemberType::Bytes);
    host::Bytes out;
    out.reserve(value.size());
    // The narrowing loses nothing on a record that was read, since as_byte accepted each element.
    for (auto const& byte : value)
        out.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    return out;
}

RecordView RecordView::record(std::string_view name) const
{
    auto nested = optional_record(name);
    if (!nested)
        contract_violation("optional member read as required", name);
    return *nested;
}

// The returned view points at the nested value inside this view's JSON, so it has the same
// lifetime limit.
std::optional<RecordView> RecordView::optional_record(std::string_view name) const
{
    auto const& value = member(name, MemberType::Record);
    if (value.is_null())
        return std::nullopt;
    // member() returned a value but not its declaration, so the list is searched again for the
    // nested shape. The name is known to be declared by now, so the final return is not reached.
    for (auto const& m : m_shape->members)
        if (m.name == name)
            return RecordView(*m.record, value);
    return std::nullopt;
}

namespace records {

namespace {
using T = MemberType;
constexpr bool opt = true;

// The order of members in these tables is part of the input format: it fixes the positions of the
// array form. Swapping or inserting members changes what an existing array payload means.
constexpr RecordMember kClipStart[] = { { "device_id", T::Text, opt } };
constexpr RecordMember kRecorderStart[] = { { "recording_id", T::Text }, { "device_id", T::Text, opt } };
// Shared by the segment list and discard shapes, so a change here alters both. kConfigInput is
// shared by two shapes in the same way.
constexpr RecordMember kRecordingId[] = { { "recording_id", T::Text } };
constexpr RecordMember kSegmentRead[] = { { "recording_id", T::Text }, { "segment_index", T::Count } };
constexpr RecordMember kDeliveryContext[] = {
    { "recording_id", T::Text },
    { "session_uuid", T::Text },
    { "client_instance_id", T::Text },
};
constexpr RecordMember kConfigInput[] = {
    { "api_base_url", T::Text },
    { "session_token", T::Text },
    { "desktop_version", T::Text },
};
constexpr RecordMember kStoredRecording[] = {
    { "id", T::Text },
    { "sessionUuid", T::Text },
    { "recordingUuid", T::Text },
    { "ownerClientId", T::Text },
    { "status", T::Text },
    { "createdAt", T::Text },
    { "updatedAt", T::Text },
    { "lastHeartbeatAt", T::Text },
    { "lastError", T::Text },
    { "stopRequestedAt", T::Text, opt },
    { "captureClosedAt", T::Text, opt },
    { "expectedSegmentCount", T::Count, opt },
    { "stopManifestDeclaredAt", T::Text, opt },
};
// Keys are matched exactly, so the mix of camelCase and underscores must stay as it is.
constexpr RecordMember kStoredAudioSegment[] = {
    { "id", T::Text },
    { "sessionUuid", T::Text },
    { "recordingUuid", T::Text },
    { "segment_index", T::Count },
    { "byte_size", T::Count },
    { "duration_ms", T::Count },
    { "checksum_sha256", T::Text },
    { "bytes", T::Bytes },
    { "createdAt", T::Text },
};
constexpr RecordMember kCaptureStorage[] = {
    { "session_uuid", T::Text },
    { "recording_uuid", T::Text },
    { "owner_client_id", T::Text },
};
}

// constexpr alone would give these internal linkage; the extern declarations in the header make
// them visible to other sources.
constexpr RecordShape V3ClipRecorderStartOptions { "V3ClipRecorderStartOptions", kClipStart };
constexpr RecordShape V3RecorderStartOptions { "V3RecorderStartOptions", kRecorderStart };
constexpr RecordShape V3SegmentListOptions { "V3SegmentListOptions", kRecordingId };
constexpr RecordShape V3SegmentReadOptions { "V3SegmentReadOptions", kSegmentRead };
constexpr RecordShape V3DiscardRecordingOptions { "V3DiscardRecordingOptions", kRecordingId };
constexpr RecordShape V3SetDeliveryContextOptions { "V3SetDeliveryContextOptions", kDeliveryContext };
constexpr RecordShape ConfigInput { "ConfigInput", kConfigInput };
constexpr RecordShape StoredRecording { "StoredRecording", kStoredRecording };
constexpr RecordShape StoredAudioSegment { "StoredAudioSegment", kStoredAudioSegment };
constexpr RecordShape NativeCaptureStorageOptions { "NativeCaptureStorageOptions", kCaptureStorage };
namespace {
// Both members are optional, so an empty array or object reads as two nulls. When storage is
// given, though, all three of its own members are required.
constexpr RecordMember kCaptureStart[] = {
    { "device_id", T::Text, opt },
    { "storage", T::Record, opt, &NativeCaptureStorageOptions },
};
}
constexpr RecordShape NativeCaptureStartOptions { "NativeCaptureStartOptions", kCaptureStart };
constexpr RecordShape NativeRecordingSyncConfigInput { "NativeRecordingSyncConfigInput", kConfigInput };

}

}
