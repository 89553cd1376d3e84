#include "app/startup.hpp"

#include "app/host_namespaces.hpp"
#include "app/test_hooks.hpp"
#include "host/assets.hpp"
#include "support/log.hpp"

#include <fmt/format.h>

namespace nuvra::app {

namespace {

auto logger() { return support::log::get("nuvra::app"); }

void route_call(host::gtk::WebViewHost& host, Assembly& assembly, HostNamespaceContext const& namespaces, host::Call&& call)
{
    std::string_view name(call.name);
    if (name.starts_with("plugin:")) {
        auto rest = name.substr(7);
        auto bar = rest.find('|');
        if (bar == std::string_view::npos) {
            auto text = fmt::format("Command {} not found", call.name);
            return call.responder.error(host::Json(text));
        }
        std::string ns(rest.substr(0, bar));
        std::string command(rest.substr(bar + 1));
        if (handle_host_namespace(host, namespaces, ns, command, std::move(call)))
            return;
        for (auto& plugin : assembly.plugins) {
            if (plugin.name == ns && plugin.handle) {
                call.name = command;
                plugin.handle(std::move(call), host);
                return;
            }
        }
        auto text = fmt::format("plugin {} not found", ns);
        return call.responder.error(host::Json(text));
    }
    auto text = fmt::format("Command {} not found", call.name);
    call.responder.error(host::Json(text));
}

}

std::expected<Assembly, std::string> assemble()
{
    Assembly assembly;
    assembly.states = std::make_shared<host::StateRegistry>();
    if (auto hooks = test_hooks_plugin())
        assembly.plugins.push_back(std::move(*hooks));
    return assembly;
}

std::expected<Context, std::string> build_context()
{
    auto config = host::load_app_config();
    if (!config)
        return std::unexpected(config.error());
    Context context;
    context.product_name = config->product_name;
    context.version = config->version;
    context.identifier = config->identifier;
    context.origin = config->app_origin();
    context.scheme = config->app_scheme;
    context.window.label = config->window.label;
    context.window.title = config->window.title;
    context.window.width = config->window.width;
    context.window.height = config->window.height;
    context.window.min_width = config->window.min_width;
    context.window.min_height = config->window.min_height;
    context.window.resizable = config->window.resizable;
    context.config = std::move(*config);
    // Touch the table once here, on the context thread, so a broken table fails start-up.
    (void)host::embedded_assets();
    context.serve = [](std::string_view path) {
        auto answer = host::serve_app_request(path);
        return host::gtk::OriginResponse { answer.status, std::move(answer.mime_type), std::move(answer.content_security_policy),
            std::move(answer.body) };
    };
    return context;
}

void setup_hook(host::AppHandle&) { host::gtk::trace_startup("setup-hook-done"); }

std::expected<HostOutcome, std::string> build_host(int& argc, char**& argv, Assembly& assembly, Context& context, bool automation)
{
    auto runtime = std::make_shared<host::Runtime>();
    host::gtk::HostOptions options;
    options.origin = context.origin;
    options.scheme = context.scheme;
    options.window = context.window;
    options.serve = context.serve;
    options.automation = automation;

    auto created = host::gtk::WebViewHost::create(argc, argv, std::move(options), assembly.states, runtime);
    if (!created)
        return std::unexpected(created.error());
    auto host = *created;
    std::weak_ptr<host::gtk::WebViewHost> weak = host;

    // The host's options hold callbacks into itself, so they are completed after creation.
    auto namespaces = std::make_shared<HostNamespaceContext>();
    namespaces->product_name = context.product_name;
    namespaces->version = context.version;
    namespaces->identifier = context.identifier;
    host->set_call_handler([weak, &assembly, namespaces](host::Call&& call) {
        if (auto self = weak.lock())
            route_call(*self, assembly, *namespaces, std::move(call));
    });
    host->set_ready_handler([weak] {
        if (auto self = weak.lock())
            setup_hook(*self);
    });

    for (auto& plugin : assembly.plugins) {
        if (!plugin.setup)
            continue;
        if (auto ok = plugin.setup(*host); !ok)
            return std::unexpected(fmt::format("plugin {} failed to set up: {}", plugin.name, ok.error()));
    }
    return HostOutcome { host, false };
}

}
