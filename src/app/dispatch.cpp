/*
 * Turns one call from the host into one answer. The call's name is matched to a row, the row's
 * parameters are read in order into type-erased values, and the body stored in that row's slot
 * runs with them, on the caller's thread, the command thread or as a runtime task. Bodies fetch
 * values back by key, and a key, kind or type that disagrees with the row aborts the process.
 * Slots are read without a lock, so bodies have to be registered before calls arrive.
 */
#include "app/dispatch.hpp"

#include "host/args.hpp"
#include "host/one_line_text.hpp"
#include "support/percent.hpp"
#include "app/command_definition.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace nuvra::app {

namespace {

// A record with its type erased. The type pointer travels with the value because it holds the
// shape that record_value compares before a cast, and the writer that record_json uses.
struct RecordValue {
    RecordType const* type;
    std::shared_ptr<void> value;
};

// Prints each view with an explicit length, since a string_view need not end in a null byte, then
// aborts.
[[noreturn]] void contract_violation(std::string_view command, std::string_view key, std::string_view what)
{
    std::fprintf(stderr, "command %.*s: parameter `%.*s` %.*s\n", static_cast<int>(command.size()), command.data(),
        static_cast<int>(key.size()), key.data(), static_cast<int>(what.size()), what.data());
    std::abort();
}

// The single place where an Outcome becomes a response: an error goes out as a JSON string, bytes
// stay binary, and other answers go out as JSON.
void answer(host::Responder& responder, Outcome outcome)
{
    if (!outcome) {
        responder.error(Json(std::move(outcome.error())));
        return;
    }
    if (auto* bytes = std::get_if<host::Bytes>(&*outcome))
        responder.bytes(std::move(*bytes));
    else
        responder.ok(std::move(std::get<Json>(*outcome)));
}

// Accepts tab and printable ASCII: "a.pdf" passes, while a byte such as 0xC3 from UTF-8 text or
// the control byte 0x7F does not.
bool is_filename_byte(unsigned char c) { return c == 0x09 || (c >= 0x20 && c <= 0x7E); }

// A window title, not a sentence: longer ones are cut.
constexpr std::size_t kMaxPanelTitleBytes = 120;

}

// One parameter's value. state_type is set only for managed states; for other kinds it stays
// typeid(void).
struct CommandArgs::Value {
    std::variant<std::monostate, std::shared_ptr<void>, std::string, std::optional<std::string>, bool, RecordValue,
        std::optional<RecordValue>, host::Channel, RawRequest>
        value;
    std::type_index state_type { typeid(void) };
};

CommandArgs::CommandArgs(CommandRow const& row, host::AppHandle& app)
    : m_row(&row)
    , m_app(&app)
{
}

CommandArgs::CommandArgs(CommandArgs&&) noexcept = default;
CommandArgs& CommandArgs::operator=(CommandArgs&&) noexcept = default;
// The moves and the destructor are defaulted here, where Value is complete; the header only
// declares it, and unique_ptr needs the full type to delete it.
CommandArgs::~CommandArgs() = default;

void CommandArgs::push(std::string_view key, Value value)
{
    m_values.emplace_back(key, std::make_unique<Value>(std::move(value)));
}

// A linear search over the values pushed so far, which does not return when the key is missing.
CommandArgs::Value const& CommandArgs::find(std::string_view key) const
{
    for (auto const& [name, value] : m_values)
        if (name == key)
            return *value;
    contract_violation(m_row->name, key, "is not declared by the command");
}

// Reuses the const search; casting const away is valid because this overload is reached only
// through a non-const object.
CommandArgs::Value& CommandArgs::find(std::string_view key)
{
    return const_cast<Value&>(std::as_const(*this).find(key));
}

std::shared_ptr<void> CommandArgs::state_value(std::string_view key, std::type_index type) const
{
    auto const& value = find(key);
    auto const* state = std::get_if<std::shared_ptr<void>>(&value.value);
    // shared_state casts the void pointer statically, so this comparison is what stops a state
    // from being read as another type.
    if (!state || value.state_type != type)
        contract_violation(m_row->name, key, "is not a state of the asked type");
    return *state;
}

template<typename T>
static T const& get_as(CommandArgs::Value const& value, std::string_view command, std::string_view key)
{
    auto const* v = std::get_if<T>(&value.value);
    if (!v)
        contract_violation(command, key, "was asked for with the wrong kind");
    return *v;
}

std::string const& CommandArgs::text(std::string_view key) const { return get_as<std::string>(find(key), command(), key); }

std::optional<std::string> const& CommandArgs::optional_text(std::string_view key) const
{
    return get_as<std::optional<std::string>>(find(key), command(), key);
}

bool CommandArgs::boolean(std::string_view key) const { return get_as<bool>(find(key), command(), key); }

// Returns a pointer into a record that the arguments own, so it must not outlive them unless the
// record is otherwise shared. Null means an optional record was absent; a wrong shape aborts.
void const* CommandArgs::record_value(std::string_view key, support::wire::Shape const* shape, bool optional) const
{
    auto const& value = find(key);
    RecordValue const* record = nullptr;
    if (optional) {
        auto const& r = get_as<std::optional<RecordValue>>(value, command(), key);
        if (!r)
            return nullptr;
        record = &*r;
    } else {
        record = &get_as<RecordValue>(value, command(), key);
    }
    if (record->type->shape != shape)
        contract_violation(command(), key, "is not a record of the asked type");
    return record->value.get();
}

std::optional<Json> CommandArgs::record_json(std::string_view key) const
{
    auto const& value = find(key);
    RecordValue const* record = std::get_if<RecordValue>(&value.value);
    // A present optional yields its record and an absent one yields null, answered below as
    // nullopt. Only a value that is neither record form counts as a violation.
    if (auto const* optional = std::get_if<std::optional<RecordValue>>(&value.value))
        record = *optional ? &**optional : nullptr;
    else if (!record)
        contract_violation(command(), key, "is not a record");
    if (!record)
        return std::nullopt;
    return record->type->write(record->value.get());
}

host::Channel CommandArgs::take_channel(std::string_view key)
{
    auto& value = find(key);
    auto* channel = std::get_if<host::Channel>(&value.value);
    if (!channel)
        contract_violation(command(), key, "is not a channel");
    // The slot keeps a moved-from channel, so take each channel once.
    return std::move(*channel);
}

RawRequest CommandArgs::take_raw_request()
{
    // A raw request is looked up under the empty key, so its row has to declare the parameter with
    // that key.
    auto& value = find("");
    auto* raw = std::get_if<RawRequest>(&value.value);
    if (!raw)
        contract_violation(command(), "", "is not a raw request");
    return std::move(*raw);
}

Completion::Completion(host::Responder responder)
    : m_responder(std::move(responder))
{
}

void Completion::operator()(Outcome outcome) { answer(m_responder, std::move(outcome)); }

std::string not_found_text(std::string_view name) { return fmt::format("{}{}{}", kCommandNotFoundLead, name, kCommandNotFoundTail); }

std::string not_available_text(std::string_view name) { return fmt::format("{} is not available in this build", name); }

std::shared_ptr<CommandDispatcher> CommandDispatcher::create(SyncThread sync_thread)
{
    // Uses new because make_shared cannot reach the private constructor. Shared ownership is
    // required: dispatch_command calls shared_from_this.
    return std::shared_ptr<CommandDispatcher>(new CommandDispatcher(sync_thread));
}

// Makes one slot for each table row, indexed by row_index; an empty slot means no body yet.
CommandDispatcher::CommandDispatcher(SyncThread sync_thread)
    : m_sync_thread(sync_thread)
    , m_bodies(command_rows().size())
{
}

std::expected<void, std::string> CommandDispatcher::register_command_body(std::string_view name, CommandBody body)
{
    return register_body(name, Body { std::move(body) });
}

std::expected<void, std::string> CommandDispatcher::register_command_body(std::string_view name, DeferredBody body)
{
    return register_body(name, Body { std::move(body) });
}

std::expected<void, std::string> CommandDispatcher::register_body(std::string_view name, Body body)
{
    auto const* row = match_command(name);
    if (!row)
        return std::unexpected(fmt::format("no command is named {}", name));
    auto& slot = m_bodies[row_index(*row)];
    // The first body stays: a second registration returns an error and leaves the slot as it was.
    if (!std::holds_alternative<std::monostate>(slot))
        return std::unexpected(fmt::format("command {} already has a body", name));
    slot = std::move(body);
    return {};
}

std::expected<void, std::string> CommandDispatcher::register_defined_body(std::string_view name)
{
    for (auto const& definition : command_definitions()) {
        if (definition.row.name != name)
            continue;
        // A definition with a deferred form is registered as deferred; run is used only when there
        // is none.
        if (definition.run_deferred)
            return register_command_body(name, DeferredBody(definition.run_deferred));
        return register_command_body(name, CommandBody(definition.run));
    }
    return std::unexpected(fmt::format("no command is named {}", name));
}

bool CommandDispatcher::has_body(std::string_view name) const
{
    auto const* row = match_command(name);
    return row && !std::holds_alternative<std::monostate>(m_bodies[row_index(*row)]);
}

bool CommandDispatcher::dispatch_command(host::AppHandle& app, host::Call&& call) const
{
    auto const* row = match_command(call.name);
    // Returns before the call is moved from, so the host can still answer it.
    if (!row)
        return false;
    // SyncThread::Caller affects synchronous rows only; asynchronous ones still go to the runtime.
    if (row->mode == Mode::Sync && m_sync_thread == SyncThread::Caller) {
        run(*row, app, std::move(call));
        return true;
    }
    // std::function needs a copyable task; the call travels behind a shared pointer.
    auto task = [self = shared_from_this(), row, &app, taken = std::make_shared<host::Call>(std::move(call))] {
        // The captured self keeps the dispatcher alive until the task has run. The app is held by
        // reference, so it has to outlive the task.
        self->run(*row, app, std::move(*taken));
    };
    if (row->mode == Mode::Async)
        app.runtime().spawn(std::move(task));
    else
        app.runtime().post_command(std::move(task));
    return true;
}

namespace {

using Value = CommandArgs::Value;
using ValueOrError = std::expected<Value, std::string>;

// Passes a reader's error text through untouched, or converts the value to the variant member that
// the accessors expect.
template<typename T, typename Convert>
ValueOrError to_value(std::expected<T, std::string> read, Convert convert)
{
    if (!read)
        return std::unexpected(std::move(read.error()));
    Value value;
    value.value = convert(std::move(*read));
    return value;
}

auto keep = [](auto v) { return v; };

// One parameter of a row, read from the call or injected.
ValueOrError read_parameter(ParamSpec const& param, CommandRow const& row, host::AppHandle& app, host::ArgReader const& reader,
    host::Call& call)
{
    auto record_reader = [type = param.record](Json const& v) { return type->read(v); };
    auto record_value = [type = param.record](std::shared_ptr<void> value) { return RecordValue { type, std::move(value) }; };
    switch (param.kind) {
    // Only fills the place: bodies reach the application through CommandArgs::app().
    case ParamKind::App: return Value {};
    case ParamKind::State: {
        auto state = find_state(app.states(), param.state);
        if (!state)
            return std::unexpected(fmt::format("state not managed for field `{}` on command `{}`", param.key, row.name));
        Value value;
        value.value = std::move(state);
        value.state_type = state_type(param.state);
        return value;
    }
    // A break below means the kind and type do not go together; an optional Bool, for instance,
    // falls out to the error at the end.
    case ParamKind::Required:
        if (param.type == ValueType::Text)
            return to_value(reader.string(param.key), keep);
        if (param.type == ValueType::Bool)
            return to_value(reader.boolean(param.key), keep);
        if (param.type == ValueType::Record)
            return to_value(reader.required<std::shared_ptr<void>>(param.key, record_reader), record_value);
        break;
    case ParamKind::Optional:
        if (param.type == ValueType::Text)
            return to_value(reader.optional_string(param.key), keep);
        if (param.type == ValueType::Record)
            return to_value(reader.optional<std::shared_ptr<void>>(param.key, record_reader), [&](std::optional<std::shared_ptr<void>> value) {
                return value ? std::optional<RecordValue>(record_value(std::move(*value))) : std::nullopt;
            });
        break;
    case ParamKind::Channel: return to_value(reader.channel(param.key), [](host::Channel c) { return c; });
    case ParamKind::RawRequest: {
        // Needs a binary payload, which is moved out of the call further down once the filename
        // has passed.
        auto* body = std::get_if<host::Bytes>(&call.payload);
        if (!body)
            return std::unexpected(std::string("Expected a binary document"));
        auto filename = call.headers.get("X-Export-Filename");
        if (!filename || !std::ranges::all_of(*filename, [](char c) { return is_filename_byte(static_cast<unsigned char>(c)); }))
            return std::unexpected(std::string("Missing document filename"));
        // A title the page could not make readable only costs the panel its title.
        std::string title;
        if (auto header = call.headers.get("X-Export-Panel-Title"))
            title = host::one_line_text(support::percent_decode(*header), kMaxPanelTitleBytes).value_or(std::string());
        Value value;
        value.value = RawRequest { std::move(*body), std::string(*filename), std::move(title) };
        return value;
    }
    }
    return std::unexpected(fmt::format("parameter `{}` of `{}` has no readable kind", param.key, row.name));
}

}

// Reads the parameters, then runs the body. The first parameter that fails answers the call and
// returns: if the second of three is bad, the third is not read and the body does not start.
void CommandDispatcher::run(CommandRow const& row, host::AppHandle& app, host::Call call) const
{
    CommandArgs args(row, app);
    host::ArgReader reader(call, row.name);
    auto fail = [&](std::string text) { call.responder.error(Json(std::move(text))); };

    for (auto const& param : row.params) {
        auto value = read_parameter(param, row, app, reader, call);
        if (!value)
            return fail(std::move(value.error()));
        args.push(param.key, std::move(*value));
    }

    auto const& body = m_bodies[row_index(row)];
    // Bodies return errors as values; anything thrown from a library they use stops here.
    try {
        // An ordinary body is answered as it returns. A deferred one takes over the arguments and
        // the responder, because both must last beyond this function.
        if (auto const* sync = std::get_if<CommandBody>(&body)) {
            answer(call.responder, (*sync)(args));
        } else if (auto const* deferred = std::get_if<DeferredBody>(&body)) {
            (*deferred)(std::move(args), Completion(std::move(call.responder)));
        } else {
            // Reached when the slot is empty. The parameters are read first, so a bad argument is
            // reported ahead of the missing body.
            fail(not_available_text(row.name));
        }
    } catch (std::exception const& e) {
        // The exception's text goes to the log only; the caller gets a general message naming the
        // command.
        support::log::get("nuvra::app::dispatch")->error("command {} threw: {}", row.name, e.what());
        fail(fmt::format("{} failed unexpectedly", row.name));
    } catch (...) {
        support::log::get("nuvra::app::dispatch")->error("command {} threw a non-standard exception", row.name);
        fail(fmt::format("{} failed unexpectedly", row.name));
    }
}

}
