#pragma once
// The host's own namespaces that the page uses through the wire (app, dialog, event,
// opener, process, window), one table of commands in host_namespaces.cpp. They run on main.
//
// Namespaced commands ("plugin:<namespace>|<command>", these and the plugins') keep a
// mechanism apart from the application commands' table because each of them is let through
// only by the capability grants (which window, which origin, which URL scope) before it runs,
// while application commands are not governed by grants at all.

#include "host/call.hpp"
#include "host/gtk/webview_host.hpp"
#include "host/host_command.hpp"

#include <functional>
#include <span>
#include <string>

namespace nuvra::app {

struct HostNamespaceContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    // The opener's scope: whether a URL may be handed to the system browser.
    std::function<bool(std::string const& url)> opener_allows;
    // Re-executes the program (process restart); only returns on failure.
    std::function<std::string()> restart;
};

// The declarations of the host namespaces' commands (their table's rows), for the page's map.
[[nodiscard]] std::span<host::HostCommandDecl const> host_namespace_commands();

// Handles "plugin:<ns>|<cmd>" for the host's namespaces; false when ns is not one of them.
bool handle_host_namespace(host::gtk::WebViewHost& host, HostNamespaceContext const& context, std::string_view ns,
    std::string_view command, host::Call&& call);

}
