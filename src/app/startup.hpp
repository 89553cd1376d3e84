#pragma once
// The assembly of the application, in start-up order: namespaces, managed states, the
// setup hook and the command handler (assemble), the application context (build_context,
// on the context thread), then the host (build_host).

#include "host/gtk/webview_host.hpp"
#include "app/dispatch.hpp"
#include "host/app_config.hpp"
#include "host/grants.hpp"
#include "host/single_instance.hpp"
#include "host/plugin.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace nuvra::app {

// The window host, once it exists (namespaces registered before it may need it later).
struct WindowHostSlot {
    std::weak_ptr<host::gtk::WebViewHost> host;
};

struct Assembly {
    std::shared_ptr<host::StateRegistry> states;
    std::vector<host::Plugin> plugins; // in registration order
    std::shared_ptr<CommandDispatcher> dispatcher;
    host::GrantTable grants;
    bool test_hooks { false };
    std::shared_ptr<WindowHostSlot> window_host;
};

struct Context {
    std::string product_name { "Nuvra" };
    std::string version { "0.5.2" };
    std::string identifier { "app.mynuvra.desktop" };
    host::gtk::WindowOptions window;
    std::string origin;
    std::string scheme { "nuvra" };
    host::AppConfig config;
    host::GrantTable grants;
    std::function<host::gtk::OriginResponse(std::string_view)> serve;
};

[[nodiscard]] std::expected<Assembly, std::string> assemble();
[[nodiscard]] std::expected<Context, std::string> build_context();

struct HostOutcome {
    std::shared_ptr<host::gtk::WebViewHost> host; // null when handed over
    bool handed_over { false };
    std::shared_ptr<host::SingleInstance> single_instance;
};

[[nodiscard]] std::expected<HostOutcome, std::string> build_host(int& argc, char**& argv, Assembly& assembly, Context& context,
    bool automation);

// Handles a call of the host's own namespaces (window, dialog, …); false when it did not
// take the call. Absent in the windowless command harness.
using HostNamespaceHandler = std::function<bool(std::string_view ns, std::string_view command, host::Call& call)>;

// Routes one call of the page: application commands to the dispatcher, namespace
// commands through the grants to the host's namespaces or the program's plugins.
void route_call(host::AppHandle& app, Assembly& assembly, HostNamespaceHandler const& host_namespaces, host::Call&& call);

// The setup hook: runs on main after "main" opened.
void setup_hook(host::AppHandle& app);

}
