#pragma once
// A command written once: its name, mode and body together, the body's parameter types
// saying what the dispatcher reads for it and in which order, its return type saying the
// kind of reply. A feature's file defines its commands as
//
//     inline constexpr CommandDef kPower[] = {
//         define<"recording_power_status", Mode::Sync, &recording_shared::recording_power_status>(),
//     };
//
// Parameter types (injected first, then payload members, in reading order):
//   App                         the application handle (or host::AppHandle&)
//   State<T, "key">             a managed state (key "state" when left out; T& is the same
//                               with key "state")
//   Text<"key">, Bool<"key">    a required payload member
//   Record<T, "key">            a required record member: the feature's own struct T, read
//                               once and strictly by its wire shape (support/wire.hpp)
//   Optional<Text<…>>, Optional<Record<…>>   the same, absent or null giving none
//   Channel<"key", Message>     a page-side channel whose messages have Message's wire form
//   RawRequest                  the raw body, its X-Export-Filename header and the panel title
// A body returns std::expected<T, E>, E being std::string or a feature's error value with a
// `wire_text(E const&)` beside it (found by argument lookup) that makes the text the page
// is sent, in that one place: void answers null, host::Bytes answers
// bytes, anything else answers the JSON of T, which must have a wire form (a string, a bool,
// a type with a wire_shape, an optional or vector of one): that form is also the reply's
// type in the page's command map, so no reply reaches the page untyped.
// A deferred body returns void and takes Reply<T> first; it answers through it, once, from
// any thread.
//
// A name defined twice in the table does not compile (command_table.cpp).

#include "app/dispatch.hpp"
#include "app/managed_states.hpp"
#include "support/wire.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nuvra::app {

// A payload key or state key written as a template argument.
template<std::size_t N>
struct Key {
    char text[N] {};
    consteval Key(char const (&s)[N])
    {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
    [[nodiscard]] constexpr std::string_view view() const { return { text, N - 1 }; }
};

template<typename>
inline constexpr bool kNeverTrue = false;

// ---- Parameter types ----

struct App {
    host::AppHandle& handle;
    operator host::AppHandle&() const { return handle; }
    host::AppHandle* operator->() const { return &handle; }
};

template<typename T, Key K = "state">
struct State {
    std::shared_ptr<T> shared;
    operator T&() const { return *shared; }
    T& operator*() const { return *shared; }
    T* operator->() const { return shared.get(); }
};

template<Key K>
struct Text {
    std::string value;
    operator std::string const&() const { return value; }
};

template<Key K>
struct Bool {
    bool value;
    operator bool() const { return value; }
};

template<support::wire::Shaped T, Key K>
struct Record {
    T value;
    operator T const&() const { return value; }
    T const& operator*() const { return value; }
    T const* operator->() const { return &value; }
};

template<typename P>
struct Optional;

template<Key K>
struct Optional<Text<K>> {
    std::optional<std::string> value;
    operator std::optional<std::string> const&() const { return value; }
};

template<support::wire::Shaped T, Key K>
struct Optional<Record<T, K>> {
    std::optional<T> value;
};

// The erased form of a record type, for its parameter's row.
template<support::wire::Shaped T>
inline constexpr RecordType kRecordType {
    &support::wire::ShapeOf<T>::value,
    [](Json const& json) -> std::expected<std::shared_ptr<void>, std::string> {
        auto read = support::wire::read<T>(json);
        if (!read)
            return std::unexpected(std::move(read.error()));
        return std::make_shared<T>(std::move(*read));
    },
    [](void const* value) { return support::wire::to_json(*static_cast<T const*>(value)); },
};

template<Key K, typename Message>
struct Channel {
    using MessageType = Message;
    host::Channel sender;
};

// What a parameter type declares to the table and how the body gets its value.
template<typename P>
struct Param {
    static_assert(kNeverTrue<P>, "not a command parameter type");
};

template<>
struct Param<App> {
    static constexpr ParamSpec spec { ParamKind::App, "app" };
    static App get(CommandArgs& args) { return { args.app() }; }
};

// A feature's own function is a body as it stands when it takes the application handle and
// managed states by reference (each under the key "state"): no wrapper only to repeat the call.
template<>
struct Param<host::AppHandle&> : Param<App> {
};

template<>
struct Param<host::AppHandle const&> : Param<App> {
};

template<typename T>
struct Param<T&> {
    static constexpr ParamSpec spec { ParamKind::State, "state", ValueType::None, nullptr, slot_of<T>() };
    // The state's owner, held for the call, converts to the reference.
    static State<T> get(CommandArgs& args) { return { args.shared_state<T>("state") }; }
};

template<typename T, Key K>
struct Param<State<T, K>> {
    static constexpr ParamSpec spec { ParamKind::State, K.view(), ValueType::None, nullptr, slot_of<T>() };
    static State<T, K> get(CommandArgs& args) { return { args.shared_state<T>(K.view()) }; }
};

template<Key K>
struct Param<Text<K>> {
    static constexpr ParamSpec spec { ParamKind::Required, K.view(), ValueType::Text };
    static Text<K> get(CommandArgs& args) { return { args.text(K.view()) }; }
};

template<Key K>
struct Param<Optional<Text<K>>> {
    static constexpr ParamSpec spec { ParamKind::Optional, K.view(), ValueType::Text };
    static Optional<Text<K>> get(CommandArgs& args) { return { args.optional_text(K.view()) }; }
};

template<Key K>
struct Param<Bool<K>> {
    static constexpr ParamSpec spec { ParamKind::Required, K.view(), ValueType::Bool };
    static Bool<K> get(CommandArgs& args) { return { args.boolean(K.view()) }; }
};

template<support::wire::Shaped T, Key K>
struct Param<Record<T, K>> {
    static constexpr ParamSpec spec { ParamKind::Required, K.view(), ValueType::Record, &kRecordType<T> };
    static Record<T, K> get(CommandArgs& args) { return { args.record<T>(K.view()) }; }
};

template<support::wire::Shaped T, Key K>
struct Param<Optional<Record<T, K>>> {
    static constexpr ParamSpec spec { ParamKind::Optional, K.view(), ValueType::Record, &kRecordType<T> };
    static Optional<Record<T, K>> get(CommandArgs& args)
    {
        auto const* value = args.optional_record<T>(K.view());
        return { value ? std::optional<T>(*value) : std::nullopt };
    }
};

template<Key K, typename Message>
struct Param<Channel<K, Message>> {
    static constexpr ParamSpec spec { .kind = ParamKind::Channel, .key = K.view(), .message = support::wire::kType<Message> };
    static Channel<K, Message> get(CommandArgs& args) { return { args.take_channel(K.view()) }; }
};

template<>
struct Param<RawRequest> {
    static constexpr ParamSpec spec { ParamKind::RawRequest, "" };
    static RawRequest get(CommandArgs& args) { return args.take_raw_request(); }
};

// ---- Results ----

template<typename T>
inline constexpr ReplyKind kReplyKind = std::is_void_v<T> ? ReplyKind::Null
    : std::is_same_v<T, host::Bytes>                      ? ReplyKind::Bytes
                                                          : ReplyKind::Json;

// The type of a JSON reply in the page's map; a reply type without a wire form does not
// compile.
template<typename T>
consteval support::wire::Type const* result_type()
{
    if constexpr (kReplyKind<T> == ReplyKind::Json)
        return support::wire::kType<T>;
    else
        return nullptr;
}

// A feature's error value, sent as the text its wire_text makes.
template<typename E>
concept WireError = requires(E const& error)
{
    {
        wire_text(error)
        } -> std::convertible_to<std::string>;
};

template<typename E>
concept CommandError = std::same_as<E, std::string> || WireError<E>;

template<CommandError E>
std::string error_wire_text(E&& error)
{
    if constexpr (std::same_as<std::remove_cvref_t<E>, std::string>)
        return std::move(error);
    else
        return std::string(wire_text(std::as_const(error)));
}

// Taken by reference: a by-value std::expected<bool, …> makes GCC 12 warn of a bool it thinks
// may be read uninitialized.
template<typename T, CommandError E = std::string>
Outcome to_outcome(std::expected<T, E>&& result)
{
    if (!result)
        return std::unexpected(error_wire_text(std::move(result.error())));
    if constexpr (std::is_void_v<T>)
        return Answer { Json(nullptr) };
    else if constexpr (std::is_same_v<T, host::Bytes>)
        return Answer { std::move(*result) };
    else
        return Answer { support::wire::to_json(*result) };
}

// The answer of a deferred body; copies share the one answer.
template<typename T>
class Reply {
public:
    explicit Reply(Completion completion)
        : m_completion(std::make_shared<Completion>(std::move(completion)))
    {
    }
    void operator()(std::expected<T, std::string>&& result) const { (*m_completion)(to_outcome(std::move(result))); }

private:
    std::shared_ptr<Completion> m_completion;
};

// ---- Definitions ----

struct CommandDef {
    CommandRow row;
    Outcome (*run)(CommandArgs&) { nullptr };
    void (*run_deferred)(CommandArgs, Completion) { nullptr };
};

namespace detail {

template<auto Body, typename F = decltype(Body)>
struct Adapter {
    static_assert(kNeverTrue<F>,
        "a command body returns std::expected<T, E> (E a std::string or an error with a wire_text), "
        "or returns void and takes Reply<T> first");
};

template<auto Body, typename T, CommandError E, typename... P>
struct Adapter<Body, std::expected<T, E> (*)(P...)> {
    static constexpr std::array<ParamSpec, sizeof...(P)> kSpecs { Param<P>::spec... };
    static constexpr ReplyKind kReply = kReplyKind<T>;
    static constexpr support::wire::Type const* kResult = result_type<T>();
    static Outcome run(CommandArgs& args) { return to_outcome<T, E>(Body(Param<P>::get(args)...)); }
};

template<auto Body, typename T, typename... P>
struct Adapter<Body, void (*)(Reply<T>, P...)> {
    static constexpr std::array<ParamSpec, sizeof...(P)> kSpecs { Param<P>::spec... };
    static constexpr ReplyKind kReply = kReplyKind<T>;
    static constexpr support::wire::Type const* kResult = result_type<T>();
    static void run(CommandArgs args, Completion completion) { Body(Reply<T>(std::move(completion)), Param<P>::get(args)...); }
};

template<typename F>
inline constexpr bool kDeferred = false;
template<typename T, typename... P>
inline constexpr bool kDeferred<void (*)(Reply<T>, P...)> = true;

}

struct CommandOptions {
    bool called_by_page { true };
};

inline constexpr CommandOptions kNotFromPage { .called_by_page = false };

template<Key Name, Mode M, auto Body>
consteval CommandDef define(CommandOptions options = {})
{
    using A = detail::Adapter<Body>;
    CommandDef def { .row = { Name.view(), M, A::kSpecs, A::kReply, A::kResult, options.called_by_page } };
    if constexpr (detail::kDeferred<decltype(Body)>)
        def.run_deferred = &A::run;
    else
        def.run = &A::run;
    return def;
}

// Every definition, in the table's published order (command_table.cpp assembles them).
[[nodiscard]] std::span<CommandDef const> command_definitions();

}
