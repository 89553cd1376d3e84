/*
 * Answers the page's calls to the host's built-in namespaces from one constexpr table that pairs
 * each command's declaration with its handler. handle_host_namespace finds the row by namespace
 * and command, bundles the web view host and the app's context, and moves the call into the
 * handler. Handlers that take arguments read them from the JSON payload, act, and reply through
 * the call's responder, directly or, for the message dialog, from its callback. The same rows
 * supply the declarations that host_namespace_commands returns.
 */
#include "app/host_namespaces.hpp"

#include "app/dispatch.hpp"
#include "host/one_line_text.hpp"
#include "host/args.hpp"
#include "host/opener_scope.hpp"
#include "host/gtk/system.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace nuvra::app {

namespace {

// What a host command gets besides its call.
struct HostCommandContext {
    // Both members are references and the struct is a temporary of handle_host_namespace, so a
    // callback that may outlive the handler must not keep it.
    host::gtk::WebViewHost& host;
    HostNamespaceContext const& context;
};

// Looks an argument up leniently: a payload that is not JSON, is not an object or lacks the key
// gives nullptr in each case, so callers test one pointer. The result points into the call's
// payload and must not outlive it.
host::Json const* member(host::Call const& call, char const* key)
{
    auto const* json = std::get_if<host::Json>(&call.payload);
    if (!json || !json->is_object())
        return nullptr;
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

// A missing or non-string label falls back to "main" without an error, so {} and {"label": 5} both
// target the main window.
std::string window_label(host::Call const& call)
{
    auto const* label = member(call, "label");
    return label && label->is_string() ? label->get<std::string>() : std::string("main");
}

std::expected<std::uint64_t, std::string> channel_id(std::string const& handler)
{
    auto invalid = [&] {
        return std::unexpected(
            fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", handler, host::kChannelPrefix));
    };
    std::string_view ref(handler);
    if (!ref.starts_with(host::kChannelPrefix))
        return invalid();
    ref.remove_prefix(host::kChannelPrefix.size());
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
    // Parsing must both succeed and reach the end: after the prefix, "42" gives 42, while an empty
    // rest, "42x", "-1" or a number too large for 64 bits is refused.
    if (ec != std::errc {} || end != ref.data() + ref.size())
        return invalid();
    return id;
}

// Checks event, then handler, then the handler's channel format, and replies with the first
// failure, so the host registers a listener only for arguments that passed all three.
void event_listen(HostCommandContext const& c, host::Call&& call)
{
    host::ArgReader args(call, "listen");
    auto event = args.string("event");
    if (!event)
        return call.responder.error(host::Json(event.error()));
    auto handler = args.string("handler");
    if (!handler)
        return call.responder.error(host::Json(handler.error()));
    auto id = channel_id(*handler);
    if (!id)
        return call.responder.error(host::Json(id.error()));
    // The caller's page generation is passed along with the channel id; the number that comes back
    // is what the page gives to unlisten as eventId.
    call.responder.ok(host::Json(c.host.listen(*event, call.page_generation, *id)));
}

void event_unlisten(HostCommandContext const& c, host::Call&& call)
{
    host::ArgReader args(call, "unlisten");
    auto event = args.string("event");
    if (!event)
        return call.responder.error(host::Json(event.error()));
    auto const* payload = std::get_if<host::Json>(&call.payload);
    // A missing eventId is turned into the same expected type as a failed conversion, so both
    // reach the page through the one invalid-argument reply below.
    auto id = payload && payload->contains("eventId") ? support::json::as_u64((*payload)["eventId"])
                                                      : std::expected<std::uint64_t, std::string>(std::unexpected(std::string("missing eventId")));
    if (!id)
        return call.responder.error(host::Json(args.invalid("eventId", id.error())));
    c.host.unlisten(*event, *id);
    call.responder.null();
}

void window_destroy(HostCommandContext const& c, host::Call&& call)
{
    c.host.destroy_window(window_label(call));
    call.responder.null();
}

// The host's result is discarded, so the page gets null whatever focus_window returns; show and
// unminimize answer the same way.
void window_set_focus(HostCommandContext const& c, host::Call&& call)
{
    (void)c.host.focus_window(window_label(call));
    call.responder.null();
}

void window_show(HostCommandContext const& c, host::Call&& call)
{
    (void)c.host.show_window(window_label(call));
    call.responder.null();
}

void window_unminimize(HostCommandContext const& c, host::Call&& call)
{
    (void)c.host.unminimize_window(window_label(call));
    call.responder.null();
}

void app_version(HostCommandContext const& c, host::Call&& call) { call.responder.ok(host::Json(c.context.version)); }
void app_name(HostCommandContext const& c, host::Call&& call) { call.responder.ok(host::Json(c.context.product_name)); }
void app_identifier(HostCommandContext const& c, host::Call&& call) { call.responder.ok(host::Json(c.context.identifier)); }
void app_bundle_type(HostCommandContext const&, host::Call&& call) { call.responder.ok(host::Json(nullptr)); }
void app_supports_multiple_windows(HostCommandContext const&, host::Call&& call) { call.responder.ok(host::Json(false)); }

// message: {message, title?, kind?: "info"|"warning"|"error", buttons?: [ok, cancel?]}
// answers the label of the chosen button, or null when dismissed.
void dialog_message(HostCommandContext const& c, host::Call&& call)
{
    host::gtk::MessageDialog dialog;
    if (auto const* m = member(call, "message"); m && m->is_string())
        dialog.message = m->get<std::string>();
    else
        return call.responder.error(host::Json(host::ArgReader(call, "message").invalid("message", "expected a string")));
    // Only message is mandatory. A title of the wrong type is ignored rather than refused, and so
    // are an unusable kind or buttons value.
    if (auto const* t = member(call, "title"); t && t->is_string())
        dialog.title = t->get<std::string>();
    if (auto const* k = member(call, "kind"); k && k->is_string()) {
        auto kind = k->get<std::string>();
        // Unknown kinds fall through to Info, so "warn" shows an information dialog instead of
        // failing.
        dialog.kind = kind == "warning" ? host::gtk::DialogKind::Warning
            : kind == "error"           ? host::gtk::DialogKind::Error
                                        : host::gtk::DialogKind::Info;
    }
    // "Ok", "YesNo", or {"OkCancelCustom": [ok, cancel]}; the first button is the OK one.
    if (auto const* b = member(call, "buttons")) {
        // Other values, "Ok" included, leave the buttons as MessageDialog initialises them. In a
        // custom list, entries that are not strings are skipped: ["Save", 3, "Cancel"] adds only
        // Save and Cancel.
        if (b->is_string() && b->get<std::string>() == "YesNo")
            dialog.buttons = { "Yes", "No" };
        else if (b->is_object() && b->contains("OkCancelCustom") && (*b)["OkCancelCustom"].is_array())
            for (auto const& label : (*b)["OkCancelCustom"])
                if (label.is_string())
                    dialog.buttons.push_back(label.get<std::string>());
    }
    // The callback shares ownership of the responder, so it can still answer once this handler has
    // returned and the call is gone, and the lambda stays copyable.
    auto responder = std::make_shared<host::Responder>(std::move(call.responder));
    host::gtk::show_message_dialog(c.host.window_widget(), std::move(dialog), [responder](std::optional<std::string> chosen) {
        responder->ok(chosen ? host::Json(*chosen) : host::Json(nullptr));
    });
}

void process_exit(HostCommandContext const& c, host::Call&& call)
{
    int code = 0;
    // A missing or non-integer code leaves the exit status at 0.
    if (auto const* value = member(call, "code"); value && value->is_number_integer())
        code = value->get<int>();
    // The reply goes first, because the exit below may end the process before a later reply could
    // reach the page.
    call.responder.null();
    // Asked for by the page with a code: never held back.
    c.host.exit(code);
}

void process_restart(HostCommandContext const& c, host::Call&& call)
{
    // A restart that works does not return, so the error reply below is reached only after a
    // failure; an unset restart function takes the same route with its own text.
    auto error = c.context.restart ? c.context.restart() : std::string("restart is not available");
    call.responder.error(host::Json(error));
}

void opener_open_url(HostCommandContext const& c, host::Call&& call)
{
    auto const* url = member(call, "url");
    if (!url || !url->is_string())
        return call.responder.error(host::Json(host::ArgReader(call, "open_url").invalid("url", "expected a string")));
    auto const* with = member(call, "with");
    std::string target = url->get<std::string>();
    bool named_app = with && with->is_string();
    // An unset scope function refuses every URL. A string in "with" refuses the call even when the
    // scope would allow the URL, while a "with" of another type is ignored.
    if (named_app || !c.context.opener_allows || !c.context.opener_allows(target)) {
        host::OpenUrlRefused refused { target, named_app ? std::optional<std::string>(with->get<std::string>()) : std::nullopt };
        return call.responder.error(host::Json(wire_text(refused)));
    }
    // open_uri yields a value only on failure, and that text becomes the error reply.
    if (auto error = host::gtk::open_uri(target))
        return call.responder.error(host::Json(*error));
    call.responder.null();
}

// announce: {text}; the text is said on the accessibility bus, as one line of at most
// kMaxAnnouncementBytes. It may hold a patient's name, so no error or log line repeats it.
constexpr std::size_t kMaxAnnouncementBytes = 400;

void accessibility_announce(HostCommandContext const& c, host::Call&& call)
{
    auto const* text = member(call, "text");
    if (!text || !text->is_string())
        return call.responder.error(host::Json(host::ArgReader(call, "announce").invalid("text", "expected a string")));
    // Text that one_line_text refuses is answered with its error and never reaches announce.
    auto line = host::one_line_text(text->get_ref<std::string const&>(), kMaxAnnouncementBytes);
    if (!line)
        return call.responder.error(host::Json(line.error()));
    if (auto said = c.host.announce(*line); !said)
        return call.responder.error(host::Json(said.error()));
    call.responder.null();
}

using host::HostParam;
using Row = host::HostCommand<HostCommandContext const&>;

// These lists describe the parameters for the declarations. The handlers above read and check the
// payload themselves, so a parameter changed here has to be changed there too.
constexpr HostParam kLabel[] = { host::optional<std::string>("label") };
constexpr HostParam kAnnounce[] = { host::required<std::string>("text") };
constexpr HostParam kMessage[] = {
    host::required<std::string>("message"),
    host::optional<std::string>("title"),
    host::optional_choice("kind", "'info' | 'warning' | 'error'"),
    host::optional_choice("buttons", "'Ok' | 'YesNo' | { OkCancelCustom: string[] }"),
};
// The page sees handler as a Channel<HostEvent>, but event_listen receives it as a string holding
// the channel prefix and id.
constexpr HostParam kListen[] = { host::required<std::string>("event"), { "handler", nullptr, false, true, "Channel<HostEvent>" } };
constexpr HostParam kUnlisten[] = { host::required<std::string>("event"), host::required<std::uint64_t>("eventId") };
constexpr HostParam kOpenUrl[] = { host::required<std::string>("url"), host::optional<std::string>("with") };
constexpr HostParam kExit[] = { host::optional<std::int64_t>("code") };

// Every host command, by namespace; "close" destroys the window as "destroy" does.
constexpr Row kHostCommands[] = {
    { { "accessibility", "announce", kAnnounce }, accessibility_announce },
    { { "app", "version", {}, host::kReply<std::string> }, app_version },
    { { "app", "name", {}, host::kReply<std::string> }, app_name },
    { { "app", "identifier", {}, host::kReply<std::string> }, app_identifier },
    { { "app", "bundle_type" }, app_bundle_type },
    { { "app", "supports_multiple_windows", {}, host::kReply<bool> }, app_supports_multiple_windows },
    { { "dialog", "message", kMessage, host::kReply<std::optional<std::string>> }, dialog_message },
    { { "event", "listen", kListen, host::kReply<std::uint64_t> }, event_listen },
    { { "event", "unlisten", kUnlisten }, event_unlisten },
    { { "opener", "open_url", kOpenUrl }, opener_open_url },
    { { "process", "exit", kExit }, process_exit },
    { { "process", "restart" }, process_restart },
    { { "window", "destroy", kLabel }, window_destroy },
    { { "window", "close", kLabel }, window_destroy },
    { { "window", "set_focus", kLabel }, window_set_focus },
    { { "window", "show", kLabel }, window_show },
    { { "window", "unminimize", kLabel }, window_unminimize },
};
static_assert(host::host_command_names_differ(kHostCommands), "a host command is declared twice");

// Derived from the table at compile time and kept at namespace scope, so the span handed out by
// host_namespace_commands stays valid as long as the program runs.
constexpr auto kHostCommandDecls = host::host_command_declarations(kHostCommands);

}

std::span<host::HostCommandDecl const> host_namespace_commands() { return kHostCommandDecls; }

// True means the call was taken, even if the answer was an error, so the caller must not answer it
// again. On false the call has not been moved from and can still be offered elsewhere.
bool handle_host_namespace(host::gtk::WebViewHost& host, HostNamespaceContext const& context, std::string_view ns,
    std::string_view command, host::Call&& call)
{
    if (auto const* row = host::find_host_command(kHostCommands, ns, command)) {
        row->run(HostCommandContext { host, context }, std::move(call));
        return true;
    }
    // Separates an unknown command from a foreign namespace: "window" with "hide" is answered here
    // with the not-found text for plugin:window|hide, while a namespace with no row is left to the
    // caller.
    if (!std::ranges::any_of(kHostCommands, [&](Row const& row) { return row.decl.ns == ns; }))
        return false;
    call.responder.error(host::Json(not_found_text(fmt::format("plugin:{}|{}", ns, command))));
    return true;
}

}
