#pragma once
// The GTK 3 + WebKitGTK backend: the window "main", the app origin served over a custom
// scheme, the page wire (calls, channel messages, events) and the AppHandle features use.
// Owned by the main thread; the AppHandle methods may be called from any thread.

#include "host/app_handle.hpp"
#include "host/call.hpp"
#include "host/event.hpp"
#include "host/window_events.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _GtkWidget GtkWidget;

namespace nuvra::host::gtk {

// Prints "startup: <milestone> <epoch ms>" on stderr when NUVRA_STARTUP_TRACE is set.
void trace_startup(std::string_view milestone);

struct WindowOptions {
    std::string label { "main" };
    std::string title { "Nuvra" };
    int width { 1280 };
    int height { 800 };
    int min_width { 1024 };
    int min_height { 600 };
    bool resizable { true };
    std::vector<std::uint8_t> icon_rgba; // 32 x 32 RGBA, optional
    // The icon at every size it is drawn at (PNG files); the window carries them all.
    std::vector<std::vector<std::uint8_t>> icon_pngs;
};

// One answer of the app origin (assets). Status 404 with an empty body when nothing answers.
struct OriginResponse {
    int status { 200 };
    std::string mime;
    std::optional<std::string> csp;
    std::vector<std::uint8_t> body;
};

struct HostOptions {
    // The program name, window class and GTK application id: the launcher's name
    // (<id>.desktop, StartupWMClass) so the desktop matches the window to it.
    std::string application_id;
    std::string scheme { "nuvra" };
    std::string origin { "nuvra://localhost" };
    WindowOptions window;
    // Serves every non-wire path of the app origin; called on main.
    std::function<OriginResponse(std::string_view path)> serve;
    // Receives every call of the page, on main. The handler must answer through the
    // responder, on any thread, exactly once.
    std::function<void(Call&&)> on_call;
    // Exit requests without a code (window closed, signals, Ctrl+Q): return true to let the
    // process end, false to hold it back. Called on main.
    std::function<bool()> on_exit_requested;
    std::function<void()> on_ready; // after "main" is opened
    std::function<void()> on_exit;  // once, before the loop ends
    std::function<void(std::string_view label)> on_window_destroyed;
    // Main-frame navigations away from the app origin, and every new-window request, are
    // refused and handed here (with whether a new window was asked for).
    std::function<void(std::string const& uri, bool new_window)> on_external_navigation;
    std::function<void()> on_page_committed;
    bool automation { false };              // let WebKitWebDriver drive the window
    std::vector<std::string> extra_scripts; // injected after the wire script, top frame
    // The most bytes a command takes as a raw body, when it takes fewer than any call may
    // send. A longer body is not buffered: the call arrives with its first limit + 1 bytes
    // only, for the command to refuse by its size.
    std::function<std::optional<std::size_t>(std::string_view command)> raw_body_limit;
};

class WebViewHost final : public AppHandle, public std::enable_shared_from_this<WebViewHost> {
public:
    // Initialises GTK; fails when there is no display.
    static std::expected<std::shared_ptr<WebViewHost>, std::string> create(int& argc, char**& argv, HostOptions options,
        std::shared_ptr<StateRegistry> states, std::shared_ptr<Runtime> runtime);
    ~WebViewHost() override;

    // Opens "main" on the origin root, then runs the loop until exit; returns the exit code.
    int run();

    // AppHandle
    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    StateRegistry& states() override { return *m_states; }
    Runtime& runtime() override { return *m_runtime; }
    void post_to_main(std::function<void()> fn) override;
    void emit_to_page(std::string event, Json payload) override;
    bool page_shown() const override;
    bool has_window(std::string_view label) const override;
    void request_close(std::string_view label) override;
    void exit(std::optional<int> code) override;

    // Main-thread operations used by the host's own namespaces.
    void destroy_window(std::string_view label);
    // The window requests; each answers false when it could not be carried out (no such
    // window, or it is not shown afterwards).
    bool unminimize_window(std::string_view label);
    bool show_window(std::string_view label);
    // With a launching token (host/single_instance.hpp) the window is presented with it:
    // on Wayland through the display's activation (without one GTK asks for a token of its
    // own, which a compositor grants only after recent input in this app); on X11 as the
    // startup id, whose time the window manager weighs.
    bool focus_window(std::string_view label, std::string const& activation_token = {});
    // Says a text on the window's accessible object (an AT-SPI announcement, and a
    // notification showing for screen readers without announcements), for what the page's
    // live regions say: the web view does not carry those to the accessibility bus.
    // Error: no window, or a toolkit without announcements.
    [[nodiscard]] std::expected<void, std::string> announce(std::string const& text);
    std::uint64_t listen(std::string const& event, std::uint64_t generation, std::uint64_t channel_id);
    void unlisten(std::string const& event, std::uint64_t event_id);
    // Sends an event to the current page's listeners; false when none listens.
    template<typename E>
    bool emit(typename E::Payload const& payload)
    {
        return emit_now(E::kName, event_payload<E>(payload));
    }

    // Handlers that need the host itself; set before run().
    void set_call_handler(std::function<void(Call&&)> handler);
    void set_ready_handler(std::function<void()> handler);
    void set_exit_requested_handler(std::function<bool()> handler);
    void set_exit_handler(std::function<void()> handler);
    void set_window_destroyed_handler(std::function<void(std::string_view)> handler);
    void set_external_navigation_handler(std::function<void(std::string const&, bool)> handler);
    // Called on main when the page is gone: a new page commits (a reload or navigation
    // replaced the old one) or its web process ended.
    void set_page_committed_handler(std::function<void()> handler);

    std::shared_ptr<ChannelHub> channel_hub();
    // The GtkWindow of "main" (for dialogs), or null once it is gone.
    GtkWidget* window_widget() const;
    std::uint64_t page_generation() const;

    struct Impl;

    // Main-thread internals, public for the C callbacks.
    void exit_on_main(std::optional<int> code);
    void page_theme_told(std::string_view name);
    void flush_channels();
    void new_page_committed();
    void web_process_terminated(int reason);
    void handle_scheme_request(WebKitURISchemeRequest* request);
    bool decide_policy(WebKitPolicyDecision* decision, int type);
    void new_window_requested(WebKitNavigationAction* action);

private:
    // Sends an event's JSON to the current page's listeners; false when none listens.
    bool emit_now(std::string_view event, Json const& payload);
    WebViewHost() = default;
    // The parts run() builds, in this order, before it shows the window and enters the loop.
    void set_up_web_context();
    void set_up_web_view();
    void set_up_window();
    // The current page can no longer receive: a new generation begins, its listeners go.
    void page_gone();
    std::unique_ptr<Impl> m_impl;
    std::shared_ptr<StateRegistry> m_states;
    std::shared_ptr<Runtime> m_runtime;
};

}
