// The GTK host's face to the rest of the app: creating it, its handlers, the window
// operations, exit, and the event bridge (listeners, emit, the channel flush to the page).
// The scheme handler lives in webview_scheme.cpp, the window and the run loop in
// webview_window.cpp.

#include "host/gtk/webview_host.hpp"

#include "host/gtk/gl_probe.hpp"
#include "host/gtk/webview_host_impl.hpp"
#include "support/app_data_dir.hpp"

#include <algorithm>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <cstdio>
#include <fmt/format.h>
#include <openssl/rand.h>

namespace nuvra::host::gtk {

namespace {

using main_loop::post_to_main_after;
using main_loop::post_to_main_now;

auto logger() { return host_logger(); }

// At most one channel flush per 50 ms. Each flush is an evaluation in the page and its
// round trip, which cost the app and the web process together about a tenth of a per cent
// of a core for every flush a second: a producer at 100 messages a second (dictation) pays
// for 20 a second rather than one per message or per frame. A message after a quiet spell
// still goes at once, and a call answer takes the messages sent before it along.
constexpr gint64 kChannelFlushIntervalUs = 50'000;

// The page end of a flush. The body never changes, so the engine compiles it once; the batch
// travels as a string argument that JSON.parse reads, never as script source to parse and
// compile (and keep) anew for every batch.
constexpr std::string_view kDeliverBody = "window.__NUVRA_HOST_DELIVER__(k, JSON.parse(b));";

std::string random_key()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        g_error("no randomness for the call key");
    std::string key;
    for (unsigned char b : bytes)
        key += fmt::format("{:02x}", b);
    return key;
}

// The accessible of announce()'s notification: always visible and showing, as a screen
// reader checks before it speaks one (a bare AtkObject has an empty state set).
GType notice_type()
{
    static GType const type = [] {
        GTypeInfo info {};
        info.class_size = sizeof(AtkObjectClass);
        info.class_init = [](gpointer klass, gpointer) {
            ATK_OBJECT_CLASS(klass)->ref_state_set = [](AtkObject*) {
                AtkStateSet* states = atk_state_set_new();
                atk_state_set_add_state(states, ATK_STATE_VISIBLE);
                atk_state_set_add_state(states, ATK_STATE_SHOWING);
                return states;
            };
        };
        info.instance_size = sizeof(AtkObject);
        return g_type_register_static(ATK_TYPE_OBJECT, "NuvraAnnouncementNotice", &info, GTypeFlags {});
    }();
    return type;
}

}

void trace_startup(std::string_view milestone)
{
    // For the start-up benchmark: wall-clock milliseconds, compared with the time of exec.
    static bool const enabled = g_getenv("NUVRA_STARTUP_TRACE") != nullptr;
    if (!enabled)
        return;
    std::fprintf(stderr, "startup: %.*s %lld\n", static_cast<int>(milestone.size()), milestone.data(),
        static_cast<long long>(g_get_real_time() / 1000));
    std::fflush(stderr);
}

std::expected<std::shared_ptr<WebViewHost>, std::string> WebViewHost::create(int& argc, char**& argv, HostOptions options,
    std::shared_ptr<StateRegistry> states, std::shared_ptr<Runtime> runtime)
{
    if (!options.application_id.empty())
        g_set_prgname(options.application_id.c_str());
    if (!gtk_init_check(&argc, &argv))
        return std::unexpected(std::string("failed to initialize GTK: cannot open display"));
    trace_startup("gtk-init");
    // GDK would capitalise the first letter of the name for the class.
    if (!options.application_id.empty())
        gdk_set_program_class(options.application_id.c_str());
    auto host = std::shared_ptr<WebViewHost>(new WebViewHost());
    host->m_impl = std::make_unique<Impl>();
    host->m_impl->options = std::move(options);
    host->m_impl->call_key = random_key();
    host->m_impl->forced_compositing = forced_compositing(g_getenv("NUVRA_WEBVIEW_COMPOSITING"));
    if (!host->m_impl->forced_compositing)
        host->m_impl->gl_found = std::async(std::launch::async, find_gl);
    host->m_states = std::move(states);
    host->m_runtime = std::move(runtime);
    std::weak_ptr<WebViewHost> weak = host;
    host->m_impl->hub = std::make_shared<GtkChannelHub>(host->m_impl->backlog, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // A flush that ran before this timer fires (a call answer takes pending messages
        // along) leaves the timer nothing of its own: what was sent since scheduled a timer
        // of its own. Firing anyway would start a second cadence beside the first, and each
        // answer during a stream another one.
        auto const flushes = self->m_impl->flushes.load();
        auto const due = self->m_impl->last_flush_us.load() + kChannelFlushIntervalUs - g_get_monotonic_time();
        post_to_main_after(due, [weak, flushes] {
            if (auto self = weak.lock(); self && self->m_impl->flushes.load() == flushes)
                self->flush_channels();
        });
    });
    return host;
}

WebViewHost::~WebViewHost() = default;

std::shared_ptr<ChannelHub> WebViewHost::channel_hub() { return m_impl->hub; }

GtkWidget* WebViewHost::window_widget() const { return m_impl->window; }

void WebViewHost::set_call_handler(std::function<void(Call&&)> handler) { m_impl->options.on_call = std::move(handler); }
void WebViewHost::set_ready_handler(std::function<void()> handler) { m_impl->options.on_ready = std::move(handler); }
void WebViewHost::set_exit_requested_handler(std::function<bool()> handler) { m_impl->options.on_exit_requested = std::move(handler); }
void WebViewHost::set_exit_handler(std::function<void()> handler) { m_impl->options.on_exit = std::move(handler); }
void WebViewHost::set_window_destroyed_handler(std::function<void(std::string_view)> handler)
{
    m_impl->options.on_window_destroyed = std::move(handler);
}
void WebViewHost::set_page_committed_handler(std::function<void()> handler) { m_impl->options.on_page_committed = std::move(handler); }

void WebViewHost::set_external_navigation_handler(std::function<void(std::string const&, bool)> handler)
{
    m_impl->options.on_external_navigation = std::move(handler);
}

std::uint64_t WebViewHost::page_generation() const
{
    return m_impl->backlog->generation();
}

std::expected<std::filesystem::path, std::string> WebViewHost::app_data_dir() const { return support::resolve_app_data_dir(); }

void WebViewHost::post_to_main(std::function<void()> fn)
{
    // Always later, never inline: callers on main must not be re-entered.
    post_to_main_now(std::move(fn));
}

void WebViewHost::emit_to_page(std::string event, Json payload)
{
    post_to_main([weak = weak_from_this(), event = std::move(event), payload = std::move(payload)] {
        if (auto self = weak.lock())
            self->emit_now(event, payload);
    });
}

bool WebViewHost::page_shown() const
{
    return m_impl->window_alive.load() && m_impl->mapped.load() && !m_impl->iconified.load();
}

bool WebViewHost::has_window(std::string_view label) const
{
    return label == m_impl->options.window.label && m_impl->window_alive.load();
}

void WebViewHost::request_close(std::string_view label)
{
    std::string target(label);
    post_to_main([self = shared_from_this(), target] {
        if (!self->has_window(target))
            return;
        // Without a listener nobody can answer the request: the window closes, as it does
        // for the close button of a page that does not listen.
        if (!self->emit<WindowCloseRequestedEvent>({})) {
            logger()->info("close request for \"{}\" has no listener; the window closes", target);
            self->destroy_window(target);
        }
    });
}

void WebViewHost::exit(std::optional<int> code)
{
    post_to_main([self = shared_from_this(), code] { self->exit_on_main(code); });
}

void WebViewHost::exit_on_main(std::optional<int> code)
{
    auto& impl = *m_impl;
    if (impl.exiting)
        return;
    if (!code && impl.options.on_exit_requested && !impl.options.on_exit_requested())
        return;
    impl.exiting = true;
    impl.exit_code = code.value_or(0);
    if (impl.options.on_exit)
        impl.options.on_exit();
    if (impl.window) {
        GtkWidget* window = std::exchange(impl.window, nullptr);
        gtk_widget_destroy(window);
    }
    if (impl.loop_running)
        gtk_main_quit();
}

void WebViewHost::destroy_window(std::string_view label)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return;
    GtkWidget* window = std::exchange(m_impl->window, nullptr);
    gtk_widget_destroy(window);
}

bool WebViewHost::unminimize_window(std::string_view label)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return false;
    gtk_window_deiconify(GTK_WINDOW(m_impl->window));
    return true;
}

bool WebViewHost::show_window(std::string_view label)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return false;
    gtk_widget_show(m_impl->window);
    return gtk_widget_get_visible(m_impl->window);
}

bool WebViewHost::focus_window(std::string_view label, std::string const& activation_token)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return false;
    auto* window = GTK_WINDOW(m_impl->window);
    if (!activation_token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
        GdkDisplay* display = gtk_widget_get_display(m_impl->window);
        // Taken by the next focus request of this display, the present below.
        if (GDK_IS_WAYLAND_DISPLAY(display))
            gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
        else
#endif
            gtk_window_set_startup_id(window, activation_token.c_str());
    }
    gtk_window_present(window);
    return gtk_widget_get_visible(m_impl->window);
}

std::expected<void, std::string> WebViewHost::announce(std::string const& text)
{
    if (!m_impl->window)
        return std::unexpected(std::string("the window is gone"));
    // ATK's "announcement" (2.46 and later) is what the bridge sends as object:announcement.
    static bool const toolkit_announces = g_signal_lookup("announcement", ATK_TYPE_OBJECT) != 0;
    if (!toolkit_announces)
        return std::unexpected(std::string("this accessibility toolkit has no announcements"));
    AtkObject* accessible = gtk_widget_get_accessible(m_impl->window);
    if (!accessible)
        return std::unexpected(std::string("the window has no accessible object"));
    g_signal_emit_by_name(accessible, "announcement", text.c_str());
    // Screen readers that do not listen for announcements yet (Orca 43, Debian 12's) speak a
    // notification as it shows: the window has one, outside its list of children, named by
    // the text each time.
    if (!m_impl->notice) {
        m_impl->notice = GObjectPtr<AtkObject>::adopt(static_cast<AtkObject*>(g_object_new(notice_type(), nullptr)));
        atk_object_set_role(m_impl->notice.get(), ATK_ROLE_NOTIFICATION);
        atk_object_set_parent(m_impl->notice.get(), accessible);
    }
    atk_object_set_name(m_impl->notice.get(), text.c_str());
    atk_object_notify_state_change(m_impl->notice.get(), ATK_STATE_SHOWING, TRUE);
    return {};
}

std::uint64_t WebViewHost::listen(std::string const& event, std::uint64_t generation, std::uint64_t channel_id)
{
    auto id = m_impl->next_listener_id++;
    m_impl->listeners[event].push_back({ id, generation, std::make_unique<Channel>(m_impl->hub, generation, channel_id) });
    return id;
}

void WebViewHost::unlisten(std::string const& event, std::uint64_t event_id)
{
    auto it = m_impl->listeners.find(event);
    if (it == m_impl->listeners.end())
        return;
    std::erase_if(it->second, [&](auto const& l) { return l.id == event_id; });
}

bool WebViewHost::emit_now(std::string_view event, Json const& payload)
{
    auto it = m_impl->listeners.find(std::string(event));
    if (it == m_impl->listeners.end())
        return false;
    auto generation = page_generation();
    bool delivered = false;
    for (auto& listener : it->second)
        if (listener.generation == generation)
            delivered = listener.channel->send(Json { { "event", std::string(event) }, { "id", listener.id }, { "payload", payload } }) || delivered;
    return delivered;
}

void WebViewHost::flush_channels()
{
    // Counted before the take: a timer scheduled after the take sees the new count.
    ++m_impl->flushes;
    auto [entries, generation] = m_impl->backlog->take_pending();
    if (!m_impl->view || entries.empty())
        return;
    m_impl->last_flush_us = g_get_monotonic_time();
    std::string batch = "[";
    bool first = true;
    for (auto const& e : entries) {
        if (e.generation != generation)
            continue;
        if (!first)
            batch += ',';
        first = false;
        fmt::format_to(std::back_inserter(batch), "[{},{},{},", e.channel, e.index, static_cast<int>(e.kind));
        batch += e.kind == ChannelBacklog::Kind::Inline ? std::string_view(e.json) : std::string_view("null");
        batch += ']';
    }
    batch += ']';
    if (first)
        return;
    // Message texts come from the JSON writer, which always writes valid UTF-8, as a GVariant
    // string must be.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "k", g_variant_new_string(m_impl->call_key.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "b", g_variant_new_string(batch.c_str()));
    // Held here and let go after the call: WebKit only reads the arguments, and a floating
    // value nobody sinks is never freed (every batch of a dictation stayed in memory).
    GVariant* values = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(m_impl->view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()),
        values, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(values);
}

void WebViewHost::new_page_committed() { page_gone(); }

void WebViewHost::page_gone()
{
    m_impl->backlog->next_generation();
    // Listeners of the old page are gone with it; their channels end silently.
    m_impl->listeners.clear();
    m_impl->pending_bodies.clear();
    if (m_impl->options.on_page_committed)
        m_impl->options.on_page_committed();
}

void WebViewHost::web_process_terminated(int reason)
{
    char const* why = reason == WEBKIT_WEB_PROCESS_CRASHED   ? "crashed"
        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                             : "was terminated";
    logger()->error("the page's web process {}; its channels and listeners are gone, reloading the page", why);
    // Nothing of the old page can receive any more: sends fail from here on, a close
    // request finds no listener, and a dictation learns that its recipient closed.
    page_gone();
    if (m_impl->view && !m_impl->exiting)
        webkit_web_view_reload(m_impl->view);
}

}
