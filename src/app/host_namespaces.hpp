#pragma once
// The host's own namespaces that the page uses through the wire: event (listen, unlisten)
// and window (destroy, ...). They run on main.

#include "host/call.hpp"
#include "host/gtk/webview_host.hpp"

namespace nuvra::app {

// Handles "plugin:<ns>|<cmd>" for the host's namespaces; false when ns is not one of them.
bool handle_host_namespace(host::gtk::WebViewHost& host, std::string_view ns, std::string_view command, host::Call&& call);

}
