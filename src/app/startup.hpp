#pragma once
// The assembly of the application, in start-up order: namespaces, managed states, the
// setup hook and the command handler (assemble), the application context (build_context,
// on the context thread), then the host (build_host).

#include "host/gtk/webview_host.hpp"
#include "host/app_config.hpp"
#include "host/plugin.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace nuvra::app {

struct Assembly {
    std::shared_ptr<host::StateRegistry> states;
    std::vector<host::Plugin> plugins; // in registration order
};

struct Context {
    std::string product_name { "Nuvra" };
    std::string version { "0.5.2" };
    std::string identifier { "app.mynuvra.desktop" };
    host::gtk::WindowOptions window;
    std::string origin;
    std::string scheme { "nuvra" };
    host::AppConfig config;
    std::function<host::gtk::OriginResponse(std::string_view)> serve;
};

[[nodiscard]] std::expected<Assembly, std::string> assemble();
[[nodiscard]] std::expected<Context, std::string> build_context();

struct HostOutcome {
    std::shared_ptr<host::gtk::WebViewHost> host; // null when handed over
    bool handed_over { false };
};

[[nodiscard]] std::expected<HostOutcome, std::string> build_host(int& argc, char**& argv, Assembly& assembly, Context& context,
    bool automation);

// The setup hook: runs on main after "main" opened.
void setup_hook(host::AppHandle& app);

}
