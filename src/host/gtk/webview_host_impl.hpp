#pragma once
// What the parts of the GTK host share behind WebViewHost: its state (Impl), the channel hub
// that feeds the page, and posting work to the main loop. Only host/gtk/webview_*.cpp
// include this.

#include "host/channel_backlog.hpp"
#include "host/gtk/gobject_ptr.hpp"
#include "host/rendering.hpp"
#include "host/window_theme.hpp"
#include "host/gtk/webview_host.hpp"
#include "support/log.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

namespace nuvra::host::gtk {

inline auto host_logger() { return support::log::get("nuvra::host::gtk"); }

namespace main_loop {

struct MainTask {
    std::function<void()> fn;
};

inline gboolean run_main_task(gpointer data)
{
    static_cast<MainTask*>(data)->fn();
    return G_SOURCE_REMOVE;
}

inline void free_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

inline void post_to_main_now(std::function<void()> fn)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask { std::move(fn) }, free_main_task);
}

inline void post_to_main_after(gint64 delay_us, std::function<void()> fn)
{
    if (delay_us <= 0)
        g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask { std::move(fn) }, free_main_task);
    else
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((delay_us + 999) / 1000), run_main_task, new MainTask { std::move(fn) },
            free_main_task);
}

}

class GtkChannelHub final : public ChannelHub {
public:
    GtkChannelHub(std::shared_ptr<ChannelBacklog> backlog, std::function<void()> schedule)
        : m_backlog(std::move(backlog))
        , m_schedule(std::move(schedule))
    {
    }

    bool deliver(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index, std::string json) override
    {
        return settle(m_backlog->deliver(generation, channel_id, index, std::move(json)));
    }

    void end(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index) override
    {
        settle(m_backlog->end(generation, channel_id, index));
    }

private:
    bool settle(ChannelBacklog::Push push)
    {
        if (push == ChannelBacklog::Push::QueuedScheduleFlush)
            m_schedule();
        return push != ChannelBacklog::Push::Refused;
    }

    std::shared_ptr<ChannelBacklog> m_backlog;
    std::function<void()> m_schedule;
};

struct WebViewHost::Impl {
    HostOptions options;
    std::atomic<gint64> last_flush_us { 0 };
    std::atomic<std::uint64_t> flushes { 0 }; // channel flushes begun; timers check it
    std::string call_key;
    GtkWidget* window { nullptr };
    WebKitWebView* view { nullptr };
    // What announce() shows as a notification, made at the first announcement.
    GObjectPtr<AtkObject> notice;
    GObjectPtr<WebKitWebContext> context;
    // What GL the machine has, looked for beside the rest of the start-up unless the setting
    // decides; taken when the view is made.
    std::optional<Compositing> forced_compositing;
    std::future<GlFound> gl_found;
    std::atomic<bool> window_alive { false };
    // The window mapped and not minimised (written on main, read anywhere).
    std::atomic<bool> mapped { false };
    std::atomic<bool> iconified { false };
    // The page's theme as it last showed it (kept in the app's data folder); main only.
    std::optional<WindowTheme> theme;
    GObjectPtr<GtkCssProvider> window_background;
    std::shared_ptr<ChannelBacklog> backlog { std::make_shared<ChannelBacklog>() };
    std::shared_ptr<GtkChannelHub> hub;
    int exit_code { 0 };
    bool exiting { false };
    bool loop_running { false };

    struct Listener {
        std::uint64_t id;
        std::uint64_t generation;
        std::unique_ptr<Channel> channel;
    };
    std::map<std::string, std::vector<Listener>> listeners;
    std::uint64_t next_listener_id { 1 };

    // Bodies sent in slices for calls still to come, by the page's id for them; main only.
    struct PendingBody {
        std::string id;
        Bytes bytes;
        gsize size { 0 };       // past the most a call may carry once it went beyond
        bool reading { false }; // a slice is being read into it (or its read failed)
    };
    std::deque<PendingBody> pending_bodies;
    PendingBody* pending_body(std::string_view id)
    {
        for (auto& body : pending_bodies)
            if (body.id == id)
                return &body;
        return nullptr;
    }
};

}
