#include "app/host_namespaces.hpp"

#include "host/args.hpp"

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
        host.present_window(label);
        return call.responder.null();
    }
    call.responder.error(host::Json(fmt::format("Command plugin:window|{} not found", command)));
}

}

bool handle_host_namespace(host::gtk::WebViewHost& host, std::string_view ns, std::string_view command, host::Call&& call)
{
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
