// The window and its web view: the web context (storage, the scheme, certificates,
// downloads), the view (scripts, automation, settings, its signals), the GTK window (size,
// icon, close, keys, focus) and the main loop.

#include "host/gtk/webview_host.hpp"

#include "host/gtk/injected_script.hpp"
#include "host/gtk/page_downloads.hpp"
#include "host/gtk/test_service_trust.hpp"
#include "host/gtk/webview_host_impl.hpp"

#include <glib-unix.h>

namespace nuvra::host::gtk {

// The web context: the page's storage (ephemeral without an app data folder), the trust
// and download hooks, and the app's scheme, secure and CORS-enabled.
void WebViewHost::set_up_web_context()
{
    auto& impl = *m_impl;
    auto& opts = impl.options;

    std::string data_dir, cache_dir;
    if (auto dir = app_data_dir()) {
        data_dir = (*dir / "webview").string();
        cache_dir = (*dir / "webview-cache").string();
    }
    auto* manager = data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                                     : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                         "base-cache-directory", cache_dir.c_str(), nullptr);
    impl.context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
    g_object_unref(manager);
    trace_startup("web-context-new");
    auto* context = impl.context.get();
    trust_test_service_certificate(context);
    trace_startup("web-context-trust");
    handle_page_downloads(context, [this] { return m_impl->window; });

    webkit_web_context_register_uri_scheme(
        context, opts.scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<WebViewHost*>(data)->handle_scheme_request(request); },
        this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, opts.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, opts.scheme.c_str());
}

namespace {

// Turns WebKit's features of these names on or off, where this WebKit has them.
void set_features(WebKitSettings* settings, std::initializer_list<char const*> names, bool enabled)
{
    auto* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        auto* feature = webkit_feature_list_get(features, i);
        for (char const* name : names)
            if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0)
                webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
    }
    webkit_feature_list_unref(features);
}

// While a recording runs the page changes a few small boxes a second (the level meter, the
// clock) for hours. Composited, every such frame goes through GL: on a graphics processor
// that is nothing, on Mesa's software renderer it is the whole window drawn on the CPU (and
// its shaders compiled at every start). So the view composites only on hardware GL, and only
// the damaged region; elsewhere WebKit paints what changed, without GL.
void apply_rendering(WebKitWebView* view, RenderingChoice const& choice)
{
    auto* settings = webkit_web_view_get_settings(view);
    bool const gl = choice.compositing == Compositing::Gl;
    host_logger()->info("Web view rendering: {} GL compositing ({}).", gl ? "with" : "without", choice.reason);
    trace_startup(gl ? "rendering-gl-compositing" : "rendering-without-compositing");
    if (!gl) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Painting without compositing, this WebKit's web process crashes when the view shrinks
        // while a view transition runs (the page's navigations start one); without them the
        // page changes at once, as it does where the engine has none.
        set_features(settings, { "ViewTransitions", "CrossDocumentViewTransitions" }, false);
        // Blurred shadows are what painting on the CPU cannot afford: a new workspace page took
        // about half a second to paint with its cards' shadows and 20 ms without, and every
        // tick of the level meter inside a card repainted the card's shadow. The kit's shadows
        // (its styles' shadow layers) go; its boxes keep their borders, and focus rings (solid,
        // unblurred) stay.
        auto* sheet = webkit_user_style_sheet_new(
            "*, *::before, *::after { --tw-shadow: 0 0 #0000 !important; --tw-inset-shadow: 0 0 #0000 !important; }",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view), sheet);
        webkit_user_style_sheet_unref(sheet);
    } else {
        // The compositor draws only what changed.
        set_features(settings, { "UseDamagingInformationForCompositing" }, true);
        if (choice.forced)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    }
}

// Tells the host each theme the page shows (the class of its root element), once it has one
// and whenever it changes.
constexpr char const* kThemeWatchScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvraTheme;
  if (!handler || window.top !== window) return;
  let told = null;
  const tell = () => {
    const root = document.documentElement;
    if (!root) return;
    const theme = root.classList.contains('dark') ? 'dark' : 'light';
    if (theme !== told) handler.postMessage((told = theme));
  };
  const watch = () => {
    const root = document.documentElement;
    if (!root) return false;
    new MutationObserver(tell).observe(root, { attributes: true, attributeFilter: ['class'] });
    return true;
  };
  if (!watch()) {
    const waiting = new MutationObserver(() => {
      if (watch()) waiting.disconnect();
    });
    waiting.observe(document, { childList: true });
  }
  document.addEventListener('DOMContentLoaded', tell, { once: true });
})();)js";

// The window and the view paint the theme's background wherever the page has not painted yet.
void paint_theme_background(WebViewHost::Impl& impl)
{
    if (!impl.theme)
        return;
    auto const rgb = window_theme_background(*impl.theme);
    GdkRGBA const colour { rgb.red / 255.0, rgb.green / 255.0, rgb.blue / 255.0, 1.0 };
    if (impl.view)
        webkit_web_view_set_background_color(impl.view, &colour);
    if (!impl.window)
        return;
    if (!impl.window_background.get()) {
        impl.window_background = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_style_context_add_provider(gtk_widget_get_style_context(impl.window), GTK_STYLE_PROVIDER(impl.window_background.get()),
            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    auto const css = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", rgb.red, rgb.green, rgb.blue);
    gtk_css_provider_load_from_data(impl.window_background.get(), css.c_str(), -1, nullptr);
}

}

// The page told the theme it shows: kept for the next start, and painted now.
void WebViewHost::page_theme_told(std::string_view name)
{
    auto& impl = *m_impl;
    auto const theme = parse_window_theme(name);
    if (!theme || theme == impl.theme)
        return;
    impl.theme = theme;
    paint_theme_background(impl);
    if (auto dir = app_data_dir(); dir) {
        if (auto written = write_window_theme(*dir, *theme); !written)
            host_logger()->warn("{}", written.error());
    }
}

// The web view: the injected scripts, automation when asked, its settings and the signals
// that bring page commits, crashes and navigation decisions to the host.
void WebViewHost::set_up_web_view()
{
    auto& impl = *m_impl;
    auto& opts = impl.options;
    auto* context = impl.context.get();

    auto* content = webkit_user_content_manager_new();
    auto script = injected_script(impl.call_key, opts.origin);
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    for (auto const& extra : opts.extra_scripts) {
        auto* more = webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, more);
        webkit_user_script_unref(more);
    }

    if (webkit_user_content_manager_register_script_message_handler(content, "nuvraTheme")) {
        g_signal_connect(content, "script-message-received::nuvraTheme",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                JSCValue* value = webkit_javascript_result_get_js_value(result);
                if (!jsc_value_is_string(value))
                    return;
                gchar* text = jsc_value_to_string(value);
                static_cast<WebViewHost*>(data)->page_theme_told(text ? text : "");
                g_free(text);
            }),
            this);
        auto* watch = webkit_user_script_new(kThemeWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(content, watch);
        webkit_user_script_unref(watch);
    }

    impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
        "is-controlled-by-automation", opts.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    // What the page showed last, from the first frame until it paints.
    if (auto dir = app_data_dir(); dir)
        impl.theme = read_window_theme(*dir);
    paint_theme_background(impl);

    if (opts.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "Nuvra");
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                        return static_cast<WebViewHost*>(data)->m_impl->view;
                    }),
                    data);
            }),
            this);
    }

    auto* settings = webkit_web_view_get_settings(impl.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    trace_startup("view-created");
    apply_rendering(impl.view, choose_rendering(impl.forced_compositing, impl.gl_found.valid() ? impl.gl_found.get() : GlFound {}));
#ifdef NUVRA_TEST_HOOKS
    // The inspector can call every command: development and test builds only.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("NUVRA_DEVTOOLS") != nullptr);
#endif

    g_signal_connect(impl.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<WebViewHost*>(data)->new_page_committed();
    }),
        this);
    g_signal_connect(impl.view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            static_cast<WebViewHost*>(data)->web_process_terminated(static_cast<int>(reason));
        }),
        this);
    // window.open asks for a new web view; the host never makes one (see decide_policy).
    g_signal_connect(impl.view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
            static_cast<WebViewHost*>(data)->new_window_requested(action);
            return nullptr;
        }),
        this);
    g_signal_connect(impl.view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
            return static_cast<WebViewHost*>(data)->decide_policy(decision, type) ? TRUE : FALSE;
        }),
        this);
}

// The GTK window around the view: title, sizes, icon, and what closing, Ctrl+Q, the
// termination signals and focus changes do.
void WebViewHost::set_up_window()
{
    auto& impl = *m_impl;
    auto& opts = impl.options;

    impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(impl.window);
    gtk_window_set_title(window, opts.window.title.c_str());
    gtk_window_set_default_size(window, opts.window.width, opts.window.height);
    GdkGeometry hints {};
    hints.min_width = opts.window.min_width;
    hints.min_height = opts.window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, opts.window.resizable);
    gtk_window_set_role(window, opts.window.label.c_str());
    GList* icons = nullptr;
    for (auto const& png : opts.window.icon_pngs) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader)
            break;
        if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    if (icons) {
        gtk_window_set_icon_list(window, icons);
        g_list_free_full(icons, g_object_unref);
    } else if (opts.window.icon_rgba.size() == 32 * 32 * 4) {
        auto* pixbuf = gdk_pixbuf_new_from_data(opts.window.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl.view));
    paint_theme_background(impl);

    g_signal_connect(impl.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* self = static_cast<WebViewHost*>(data);
        // The page decides when it listens for close requests; it then destroys the window.
        if (self->emit<WindowCloseRequestedEvent>({}))
            return TRUE;
        self->exit_on_main(std::nullopt);
        return TRUE;
    }),
        this);
    g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* self = static_cast<WebViewHost*>(data);
        self->m_impl->window = nullptr;
        self->m_impl->view = nullptr;
        self->m_impl->window_alive = false;
        if (self->m_impl->options.on_window_destroyed)
            self->m_impl->options.on_window_destroyed(self->m_impl->options.window.label);
        // The last window closed: an exit request without a code.
        if (!self->m_impl->exiting) {
            self->exit_on_main(std::nullopt);
            if (!self->m_impl->exiting) {
                // Held back with no window left to ask: end anyway, nothing can be confirmed.
                self->exit_on_main(0);
            }
        }
    }),
        this);
    g_signal_connect(impl.window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
        if ((key->state & GDK_CONTROL_MASK) && (key->keyval == GDK_KEY_q || key->keyval == GDK_KEY_Q)) {
            static_cast<WebViewHost*>(data)->exit_on_main(std::nullopt);
            return TRUE;
        }
        return FALSE;
    }),
        this);
    for (int signal : { SIGTERM, SIGINT, SIGHUP })
        g_unix_signal_add(
            signal, +[](gpointer data) -> gboolean {
                static_cast<WebViewHost*>(data)->exit_on_main(std::nullopt);
                return G_SOURCE_CONTINUE;
            },
            this);

    g_signal_connect(impl.window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<WebViewHost*>(data)->emit<WindowFocusEvent>(nullptr);
        return FALSE;
    }),
        this);
    g_signal_connect(impl.window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<WebViewHost*>(data)->emit<WindowBlurEvent>(nullptr);
        return FALSE;
    }),
        this);
    g_signal_connect(impl.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        trace_startup("window-mapped");
        static_cast<WebViewHost*>(data)->m_impl->mapped = true;
        return FALSE;
    }),
        this);
    g_signal_connect(impl.window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<WebViewHost*>(data)->m_impl->mapped = false;
        return FALSE;
    }),
        this);
    g_signal_connect(impl.window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        static_cast<WebViewHost*>(data)->m_impl->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }),
        this);
}

int WebViewHost::run()
{
    trace_startup("run");
    set_up_web_context();
    trace_startup("web-context");
    set_up_web_view();
    trace_startup("web-view");

    auto& impl = *m_impl;
    auto& opts = impl.options;
    // The page's load goes first: it starts the web and network processes, which then start
    // while the window is made and shown.
    webkit_web_view_load_uri(impl.view, (opts.origin + "/").c_str());
    trace_startup("load-started");
    set_up_window();
    gtk_widget_show_all(impl.window);
    impl.window_alive = true;
    trace_startup("window-shown");
    if (opts.on_ready)
        opts.on_ready();

    impl.loop_running = true;
    gtk_main();
    impl.loop_running = false;
    return impl.exit_code;
}

void WebViewHost::new_window_requested(WebKitNavigationAction* action)
{
    auto* request = webkit_navigation_action_get_request(action);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (m_impl->options.on_external_navigation)
        m_impl->options.on_external_navigation(uri ? uri : "", true);
}

bool WebViewHost::decide_policy(WebKitPolicyDecision* decision, int type)
{
    bool const new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return false;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    std::string own = m_impl->options.origin + "/";
    if (!new_window
        && (uri.starts_with(own) || uri == m_impl->options.origin || uri == "about:blank" || uri == "about:srcdoc"
            || uri.starts_with("blob:" + own)))
        return false; // WebKit's default: allow
    // The host never opens a second window: a new-window request (window.open, a link with
    // a target) is handed on like a navigation away from the app origin.
    webkit_policy_decision_ignore(decision);
    if (m_impl->options.on_external_navigation)
        m_impl->options.on_external_navigation(std::string(uri), new_window);
    return true;
}

}
