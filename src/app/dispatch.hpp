#pragma once
// dispatch_command: the one handler of application commands. It matches the name against
// the command table, reads the row's parameters in order (the first failure answers the
// call with its error text and the body never runs), runs the registered body and answers
// with its JSON value, its bytes, or its error text as a bare JSON string.
//
// Synchronous rows run on the runtime's serial command thread (or inline on the caller's
// thread when the dispatcher is built with SyncThread::Caller); asynchronous rows run as a
// task of the runtime, argument errors included.
//
// Commands are defined with their bodies (command_definition.hpp, one file per feature in
// commands/); register_command_bodies gives every row its defined body at start-up. Tests
// may give a row a body of their own instead, reading its arguments through CommandArgs.

#include "app/command_table.hpp"
#include "host/app_handle.hpp"
#include "host/call.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace nuvra::app {

// The document and its suggested name, checked as far as the transport checks them.
struct RawRequest {
    host::Bytes body;
    std::string filename;
    // The save panel's title in the page's language (X-Export-Panel-Title, percent-encoded
    // UTF-8); empty when absent or unusable: the panel then has its default.
    std::string panel_title;
};

// What a body answers: a JSON value (null for "no value") or raw bytes.
using Answer = std::variant<Json, host::Bytes>;
using Outcome = std::expected<Answer, std::string>;

// The values of one call's parameters, read in the row's order. Asking for a key the row
// does not declare, or with the wrong kind, is a programming error (the process aborts).
class CommandArgs {
public:
    struct Value;

    CommandArgs(CommandRow const& row, host::AppHandle& app);
    CommandArgs(CommandArgs&&) noexcept;
    CommandArgs& operator=(CommandArgs&&) noexcept;
    ~CommandArgs();

    [[nodiscard]] std::string_view command() const { return m_row->name; }
    [[nodiscard]] host::AppHandle& app() const { return *m_app; }

    template<typename T>
    [[nodiscard]] std::shared_ptr<T> shared_state(std::string_view key) const
    {
        return std::static_pointer_cast<T>(state_value(key, std::type_index(typeid(T))));
    }
    template<typename T>
    [[nodiscard]] T& state(std::string_view key) const
    {
        return *shared_state<T>(key);
    }

    [[nodiscard]] std::string const& text(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> const& optional_text(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    // A record parameter as its row's reader made it (asking with another type aborts).
    template<typename T>
    [[nodiscard]] T const& record(std::string_view key) const
    {
        return *static_cast<T const*>(record_value(key, &support::wire::ShapeOf<T>::value, /*optional=*/false));
    }
    // Null when the optional record was absent.
    template<typename T>
    [[nodiscard]] T const* optional_record(std::string_view key) const
    {
        return static_cast<T const*>(record_value(key, &support::wire::ShapeOf<T>::value, /*optional=*/true));
    }
    // Any record parameter written back as JSON (declared members in order, absent optional
    // members null); none when an optional record was absent.
    [[nodiscard]] std::optional<Json> record_json(std::string_view key) const;
    // Moves the sender out; the body owns it from then on.
    [[nodiscard]] host::Channel take_channel(std::string_view key);
    [[nodiscard]] RawRequest take_raw_request();

    // Used by the dispatcher while reading.
    void push(std::string_view key, Value value);

private:
    [[nodiscard]] Value const& find(std::string_view key) const;
    [[nodiscard]] Value& find(std::string_view key);
    [[nodiscard]] std::shared_ptr<void> state_value(std::string_view key, std::type_index type) const;
    [[nodiscard]] void const* record_value(std::string_view key, support::wire::Shape const* shape, bool optional) const;

    CommandRow const* m_row;
    host::AppHandle* m_app;
    std::vector<std::pair<std::string_view, std::unique_ptr<Value>>> m_values;
};

// Answers a deferred body's call exactly once (dropping it unanswered answers an error).
class Completion {
public:
    explicit Completion(host::Responder responder);
    void operator()(Outcome outcome);

private:
    host::Responder m_responder;
};

// A body that answers when it returns.
using CommandBody = std::function<Outcome(CommandArgs&)>;
// A body that answers later through its Completion, from any thread (for work that waits
// on the blocking pool without holding a runtime thread).
using DeferredBody = std::function<void(CommandArgs, Completion)>;

enum class SyncThread { CommandThread,
    Caller };

class CommandDispatcher : public std::enable_shared_from_this<CommandDispatcher> {
public:
    // Every row answers "<name> is not available in this build" until its body is
    // registered.
    [[nodiscard]] static std::shared_ptr<CommandDispatcher> create(SyncThread sync_thread = SyncThread::CommandThread);

    // Gives a row its body. Register every body during start-up, before the first call.
    // Errors: an unknown name, or a row that already has a body.
    [[nodiscard]] std::expected<void, std::string> register_command_body(std::string_view name, CommandBody body);
    [[nodiscard]] std::expected<void, std::string> register_command_body(std::string_view name, DeferredBody body);
    // Gives a row the body its definition has.
    [[nodiscard]] std::expected<void, std::string> register_defined_body(std::string_view name);

    // True when the name is one of the table's commands: the call has then been taken and will
    // be answered exactly once. False for any other name: the call is left untouched for
    // the host to answer with not_found_text().
    [[nodiscard]] bool dispatch_command(host::AppHandle& app, host::Call&& call) const;

    // Whether a row has a body of its own (not the "not available" answer).
    [[nodiscard]] bool has_body(std::string_view name) const;

private:
    explicit CommandDispatcher(SyncThread sync_thread);
    void run(CommandRow const& row, host::AppHandle& app, host::Call call) const;

    using Body = std::variant<std::monostate, CommandBody, DeferredBody>;
    [[nodiscard]] std::expected<void, std::string> register_body(std::string_view name, Body body);
    SyncThread m_sync_thread;
    std::vector<Body> m_bodies;
};

// "Command {} not found", with the name as called (a host namespace's command named
// "plugin:{namespace}|{command}"): the lead, the name, the tail.
inline constexpr std::string_view kCommandNotFoundLead = "Command ";
inline constexpr std::string_view kCommandNotFoundTail = " not found";
[[nodiscard]] std::string not_found_text(std::string_view name);

// "<name> is not available in this build"
[[nodiscard]] std::string not_available_text(std::string_view name);

}
