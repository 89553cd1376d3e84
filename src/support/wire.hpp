#pragma once
// A type's JSON form, declared once beside the type, member by member. The one declaration
// writes the JSON (keys in declaration order, an absent optional as null), reads it back
// strictly (command arguments) and describes it to the page's generated command map.
//
// A type declares its form with a `wire_shape` function in its own namespace (found by
// argument-dependent lookup):
//
//     constexpr auto wire_shape(std::type_identity<MicrophonePermissionSnapshot>)
//     {
//         using S = MicrophonePermissionSnapshot;
//         using namespace support::wire;
//         return shape<S>("MicrophonePermissionSnapshot", member("supported", &S::supported), …);
//     }
//
// Members: member(name, &S::m) (optionally with an encoder for its JSON),
// member(name, &S::inner, &Inner::m) for a member of a member written at this level,
// omitted_when_absent(name, &S::optional_m) for an optional member left out rather than
// written as null, and computed(name, fn) for a value worked out from the whole (written,
// never read).
// Value types: std::nullptr_t (always null), bool, numbers, std::string, std::vector<std::uint8_t> (bytes, read 0 to 255),
// std::vector<T>, std::optional<T> (null when absent; may be absent or null when read),
// std::pair<A, B> (a two-element array) and any type with a wire_shape. Reading takes
// std::string, bool, std::uint64_t, bytes, optionals and shaped types.

#include "support/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvra::support::wire {

using json::Json;

// ---- The description the page's type map reads ----

enum class Kind : std::uint8_t {
    Bool,
    Number,
    Text,
    Bytes,    // an array of integers 0 to 255
    List,     // of element
    Nullable, // element or null (a member that may be absent when read)
    Tuple,    // of items
    Record,   // of record
    Null,     // always null (an event without a payload)
};

struct Shape;

struct Type {
    Kind kind;
    Type const* element { nullptr };
    std::span<Type const* const> items {};
    Shape const* record { nullptr };
};

struct Field {
    std::string_view name;
    Type const* type;
    // Left out of the JSON when absent (rather than written as null); its type is the
    // optional's.
    bool omitted_when_absent { false };
};

struct Shape {
    std::string_view name;
    std::span<Field const> fields;
};

// ---- Declaring a shape ----

template<typename S, typename M>
struct Member {
    using Value = M;
    static constexpr bool kReadable = true;
    std::string_view name;
    M S::*pointer;
    Json (*encode)(M const&) { nullptr };

    [[nodiscard]] M const& get(S const& s) const { return s.*pointer; }
    [[nodiscard]] M& at(S& s) const { return s.*pointer; }
};

// An optional member left out of the JSON when absent, for forms whose readers tell a member
// that is there from one that is not.
template<typename S, typename M>
struct OmittedMember : Member<S, std::optional<M>> {
    static constexpr bool kOmittedWhenAbsent = true;
};

template<typename F>
concept OmitsAbsent = requires
{
    F::kOmittedWhenAbsent;
};

template<typename S, typename O, typename M>
struct NestedMember {
    using Value = M;
    static constexpr bool kReadable = true;
    std::string_view name;
    O S::*outer;
    M O::*pointer;
    Json (*encode)(M const&) { nullptr };

    [[nodiscard]] M const& get(S const& s) const { return (s.*outer).*pointer; }
    [[nodiscard]] M& at(S& s) const { return (s.*outer).*pointer; }
};

template<typename S, typename M>
struct Computed {
    using Value = M;
    static constexpr bool kReadable = false;
    std::string_view name;
    M(*compute)
    (S const&);
    Json (*encode)(M const&) { nullptr };

    [[nodiscard]] M get(S const& s) const { return compute(s); }
};

template<typename S, typename M>
constexpr Member<S, M> member(std::string_view name, M S::*pointer, Json (*encode)(M const&) = nullptr)
{
    return { name, pointer, encode };
}

template<typename S, typename M>
constexpr OmittedMember<S, M> omitted_when_absent(std::string_view name, std::optional<M> S::*pointer)
{
    return { { name, pointer } };
}

template<typename S, typename O, typename M>
constexpr NestedMember<S, O, M> member(std::string_view name, O S::*outer, M O::*pointer)
{
    return { name, outer, pointer };
}

template<typename S, typename M>
constexpr Computed<S, M> computed(std::string_view name, M (*compute)(S const&))
{
    return { name, compute };
}

template<typename S, typename... F>
struct ShapeDecl {
    std::string_view name;
    std::tuple<F...> fields;
};

template<typename S, typename... F>
constexpr ShapeDecl<S, F...> shape(std::string_view name, F... fields)
{
    return { name, std::tuple<F...> { fields... } };
}

template<typename T>
concept Shaped = requires
{
    wire_shape(std::type_identity<T> {});
};

template<Shaped T>
inline constexpr auto kDeclOf = wire_shape(std::type_identity<T> {});

// ---- Descriptions of C++ types ----

template<typename T>
struct TypeOf; // a type without a JSON form does not compile

template<typename T>
inline constexpr Type const* kType = &TypeOf<T>::value;

template<Shaped T>
struct ShapeOf {
    static constexpr auto kFields = std::apply(
        [](auto const&... f) {
            return std::array<Field, sizeof...(f)> { Field { f.name, kType<typename std::remove_cvref_t<decltype(f)>::Value>,
                OmitsAbsent<std::remove_cvref_t<decltype(f)>> }... };
        },
        kDeclOf<T>.fields);
    static constexpr Shape value { kDeclOf<T>.name, kFields };
};

template<>
struct TypeOf<std::nullptr_t> {
    static constexpr Type value { Kind::Null };
};
template<>
struct TypeOf<bool> {
    static constexpr Type value { Kind::Bool };
};
template<typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) struct TypeOf<T> {
    static constexpr Type value { Kind::Number };
};
template<>
struct TypeOf<std::string> {
    static constexpr Type value { Kind::Text };
};
template<>
struct TypeOf<std::vector<std::uint8_t>> {
    static constexpr Type value { Kind::Bytes };
};
template<typename T>
struct TypeOf<std::vector<T>> {
    static constexpr Type value { Kind::List, kType<T> };
};
template<typename T>
struct TypeOf<std::optional<T>> {
    static constexpr Type value { Kind::Nullable, kType<T> };
};
template<typename A, typename B>
struct TypeOf<std::pair<A, B>> {
    static constexpr Type const* kItems[] = { kType<A>, kType<B> };
    static constexpr Type value { Kind::Tuple, nullptr, kItems };
};
template<Shaped T>
struct TypeOf<T> {
    static constexpr Type value { Kind::Record, nullptr, {}, &ShapeOf<T>::value };
};

// ---- Writing ----

template<typename T>
inline constexpr bool kIsOptional = false;
template<typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template<typename T>
inline constexpr bool kIsVector = false;
template<typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template<typename T>
inline constexpr bool kIsPair = false;
template<typename A, typename B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;

template<typename T>
[[nodiscard]] Json to_json(T const& value)
{
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return Json(nullptr);
    } else if constexpr (kIsOptional<T>) {
        return value ? to_json(*value) : Json(nullptr);
    } else if constexpr (kIsVector<T>) {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(value.size());
        for (auto const& item : value)
            out.push_back(to_json(item));
        return out;
    } else if constexpr (kIsPair<T>) {
        return Json::array({ to_json(value.first), to_json(value.second) });
    } else {
        static_assert(Shaped<T>, "a type without a JSON form");
        Json out = Json::object();
        auto write = [&](auto const& f) {
            if constexpr (OmitsAbsent<std::remove_cvref_t<decltype(f)>>) {
                if (!f.get(value))
                    return;
            }
            out[f.name] = f.encode ? f.encode(f.get(value)) : to_json(f.get(value));
        };
        std::apply([&](auto const&... f) { (write(f), ...); }, kDeclOf<T>.fields);
        return out;
    }
}

// ---- Reading ----

namespace detail {
[[nodiscard]] std::expected<std::string, std::string> read_text(Json const& value, std::string_view field);
[[nodiscard]] std::expected<bool, std::string> read_bool(Json const& value, std::string_view field);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_count(Json const& value, std::string_view field);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bytes(Json const& value, std::string_view field);
[[nodiscard]] std::string not_a_record(Json const& value, std::string_view shape);
[[nodiscard]] std::string missing_field(std::string_view field);
// The array form's length error; none when `size` is between `required` and `total`.
[[nodiscard]] std::optional<std::string> bad_length(std::size_t size, std::size_t required, std::size_t total, std::string_view shape);
}

template<Shaped T>
[[nodiscard]] std::expected<T, std::string> read(Json const& value);

template<typename M>
[[nodiscard]] std::expected<M, std::string> read_value(Json const& value, std::string_view field)
{
    if constexpr (std::is_same_v<M, std::string>)
        return detail::read_text(value, field);
    else if constexpr (std::is_same_v<M, bool>)
        return detail::read_bool(value, field);
    else if constexpr (std::is_same_v<M, std::uint64_t>)
        return detail::read_count(value, field);
    else if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>)
        return detail::read_bytes(value, field);
    else
        return read<M>(value);
}

// One member from its JSON; `found` is null when the member is absent. An optional member
// absent or null reads as none.
template<typename M>
[[nodiscard]] std::expected<M, std::string> read_member(Json const* found, std::string_view field)
{
    if constexpr (kIsOptional<M>) {
        if (!found || found->is_null())
            return M {};
        auto inner = read_value<typename M::value_type>(*found, field);
        if (!inner)
            return std::unexpected(std::move(inner.error()));
        return M { std::move(*inner) };
    } else {
        if (!found)
            return std::unexpected(detail::missing_field(field));
        return read_value<M>(*found, field);
    }
}

// Reads `value` as a T: an object (undeclared keys ignored), or the array of its members'
// values in declaration order, where members after the last required one may be left off.
// Error: the first bad or missing member ("missing field `recording_id`", …).
template<Shaped T>
std::expected<T, std::string> read(Json const& value)
{
    constexpr auto const& decl = kDeclOf<T>;
    constexpr std::size_t total = std::tuple_size_v<std::remove_cvref_t<decltype(decl.fields)>>;
    constexpr std::size_t required = std::apply(
        [](auto const&... f) {
            std::size_t last = 0, i = 0;
            ((++i, last = kIsOptional<typename std::remove_cvref_t<decltype(f)>::Value> ? last : i), ...);
            return last;
        },
        decl.fields);
    bool const as_array = value.is_array();
    if (!as_array && !value.is_object())
        return std::unexpected(detail::not_a_record(value, decl.name));
    if (as_array) {
        if (auto error = detail::bad_length(value.size(), required, total, decl.name))
            return std::unexpected(std::move(*error));
    }
    T out {};
    std::optional<std::string> error;
    std::size_t index = 0;
    auto read_one = [&](auto const& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        static_assert(F::kReadable, "a computed member is written, never read");
        std::size_t const at = index++;
        if (error)
            return;
        Json const* found = nullptr;
        if (as_array) {
            if (at < value.size())
                found = &value[at];
        } else if (auto it = value.find(f.name); it != value.end()) {
            found = &*it;
        }
        auto member = read_member<typename F::Value>(found, f.name);
        if (!member)
            error = std::move(member.error());
        else
            f.at(out) = std::move(*member);
    };
    std::apply([&](auto const&... f) { (read_one(f), ...); }, decl.fields);
    if (error)
        return std::unexpected(std::move(*error));
    return out;
}

}
