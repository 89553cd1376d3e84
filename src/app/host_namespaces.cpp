#include "app/host_namespaces.hpp"

#include "host/args.hpp"
#include "host/gtk/system.hpp"

#include <charconv>

namespace nuvra::app {

namespace {

void event_namespace(host::gtk::WebViewHost& host, std::string_view command, host::Call&& call)
{
    host::ArgReader args(call, command);
    if (command == "listen") {
        auto event = args.string("event");
        if (!event)
            return call.responder.error(host::Json(event.error()));
        auto handler = args.string("handler");
        if (!handler)
            return call.responder.error(host::Json(handler.error()));
        std::string_view ref(*handler);
        std::uint64_t id = 0;
        if (!ref.starts_with(host::kChannelPrefix)) {
            return call.responder.error(host::Json(fmt::format(
                "invalid channel value `{}`, expected a string in the `{}ID` format", *handler, host::kChannelPrefix)));
        }
        ref.remove_prefix(host::kChannelPrefix.size());
        auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
        if (ec != std::errc {} || end != ref.data() + ref.size())
            return call.responder.error(host::Json(fmt::format(
                "invalid channel value `{}`, expected a string in the `{}ID` format", *handler, host::kChannelPrefix)));
        return call.responder.ok(host::Json(host.listen(*event, call.page_generation, id)));
    }
    if (command == "unlisten") {
        auto event = args.string("event");
        if (!event)
            return call.responder.error(host::Json(event.error()));
        auto const* payload = std::get_if<host::Json>(&call.payload);
        auto id = payload && payload->contains("eventId") ? support::json::as_u64((*payload)["eventId"])
                                                          : std::expected<std::uint64_t, std::string>(std::unexpected(std::string("missing eventId")));
        if (!id)
            return call.responder.error(host::Json(args.invalid("eventId", id.error())));
        host.unlisten(*event, *id);
        return call.responder.null();
    }
    call.responder.error(host::Json(fmt::format("Command plugin:event|{} not found", command)));
}

void window_namespace(host::gtk::WebViewHost& host, std::string_view command, host::Call&& call)
{
    auto const* payload = std::get_if<host::Json>(&call.payload);
    std::string label = "main";
    if (payload && payload->is_object() && payload->contains("label") && (*payload)["label"].is_string())
        label = (*payload)["label"].get<std::string>();
    if (command == "destroy" || command == "close") {
        host.destroy_window(label);
        return call.responder.null();
    }
    if (command == "set_focus" || command == "show" || command == "unminimize") {
        (void)(command == "set_focus" ? host.focus_window(label) : command == "show" ? host.show_window(label) : host.unminimize_window(label));
        return call.responder.null();
    }
    call.responder.error(host::Json(fmt::format("Command plugin:window|{} not found", command)));
}

host::Json const* member(host::Call const& call, char const* key)
{
    auto const* json = std::get_if<host::Json>(&call.payload);
    if (!json || !json->is_object())
        return nullptr;
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

void app_namespace(HostNamespaceContext const& context, std::string_view command, host::Call&& call)
{
    if (command == "version")
        return call.responder.ok(host::Json(context.version));
    if (command == "name")
        return call.responder.ok(host::Json(context.product_name));
    if (command == "identifier")
        return call.responder.ok(host::Json(context.identifier));
    if (command == "bundle_type")
        return call.responder.ok(host::Json(nullptr));
    if (command == "supports_multiple_windows")
        return call.responder.ok(host::Json(false));
    call.responder.error(host::Json(fmt::format("Command plugin:app|{} not found", command)));
}

// message: {message, title?, kind?: "info"|"warning"|"error", buttons?: [ok, cancel?]}
// answers the label of the chosen button, or null when dismissed.
void dialog_namespace(host::gtk::WebViewHost& host, std::string_view command, host::Call&& call)
{
    if (command != "message")
        return call.responder.error(host::Json(fmt::format("Command plugin:dialog|{} not found", command)));
    host::gtk::MessageDialog dialog;
    if (auto const* m = member(call, "message"); m && m->is_string())
        dialog.message = m->get<std::string>();
    else
        return call.responder.error(host::Json(host::ArgReader(call, "message").invalid("message", "expected a string")));
    if (auto const* t = member(call, "title"); t && t->is_string())
        dialog.title = t->get<std::string>();
    if (auto const* k = member(call, "kind"); k && k->is_string()) {
        auto kind = k->get<std::string>();
        dialog.kind = kind == "warning" ? host::gtk::DialogKind::Warning
            : kind == "error"           ? host::gtk::DialogKind::Error
                                        : host::gtk::DialogKind::Info;
    }
    // "Ok", "YesNo", or {"OkCancelCustom": [ok, cancel]}; the first button is the OK one.
    if (auto const* b = member(call, "buttons")) {
        if (b->is_string() && b->get<std::string>() == "YesNo")
            dialog.buttons = { "Yes", "No" };
        else if (b->is_object() && b->contains("OkCancelCustom") && (*b)["OkCancelCustom"].is_array())
            for (auto const& label : (*b)["OkCancelCustom"])
                if (label.is_string())
                    dialog.buttons.push_back(label.get<std::string>());
    }
    auto responder = std::make_shared<host::Responder>(std::move(call.responder));
    host::gtk::show_message_dialog(host.window_widget(), std::move(dialog), [responder](std::optional<std::string> chosen) {
        responder->ok(chosen ? host::Json(*chosen) : host::Json(nullptr));
    });
}

void process_namespace(host::gtk::WebViewHost& host, HostNamespaceContext const& context, std::string_view command, host::Call&& call)
{
    if (command == "exit") {
        int code = 0;
        if (auto const* c = member(call, "code"); c && c->is_number_integer())
            code = c->get<int>();
        call.responder.null();
        // Asked for by the page with a code: never held back.
        return host.exit(code);
    }
    if (command == "restart") {
        auto error = context.restart ? context.restart() : std::string("restart is not available");
        return call.responder.error(host::Json(error));
    }
    call.responder.error(host::Json(fmt::format("Command plugin:process|{} not found", command)));
}

void opener_namespace(HostNamespaceContext const& context, std::string_view command, host::Call&& call)
{
    if (command != "open_url")
        return call.responder.error(host::Json(fmt::format("Command plugin:opener|{} not found", command)));
    auto const* url = member(call, "url");
    if (!url || !url->is_string())
        return call.responder.error(host::Json(host::ArgReader(call, "open_url").invalid("url", "expected a string")));
    auto const* with = member(call, "with");
    std::string target = url->get<std::string>();
    bool named_app = with && with->is_string();
    if (named_app || !context.opener_allows || !context.opener_allows(target)) {
        auto clause = named_app ? fmt::format(" with {}", with->get<std::string>()) : std::string();
        return call.responder.error(host::Json(fmt::format("Not allowed to open url {}{}", target, clause)));
    }
    if (auto error = host::gtk::open_uri(target))
        return call.responder.error(host::Json(*error));
    call.responder.null();
}

}

bool handle_host_namespace(host::gtk::WebViewHost& host, HostNamespaceContext const& context, std::string_view ns,
    std::string_view command, host::Call&& call)
{
    if (ns == "app") {
        app_namespace(context, command, std::move(call));
        return true;
    }
    if (ns == "dialog") {
        dialog_namespace(host, command, std::move(call));
        return true;
    }
    if (ns == "process") {
        process_namespace(host, context, command, std::move(call));
        return true;
    }
    if (ns == "opener") {
        opener_namespace(context, command, std::move(call));
        return true;
    }
    if (ns == "event") {
        event_namespace(host, command, std::move(call));
        return true;
    }
    if (ns == "window") {
        window_namespace(host, command, std::move(call));
        return true;
    }
    return false;
}

}
