#include "host/gtk/save_panel.hpp"

#include "host/app_config.hpp"
#include "host/gtk/webview_host.hpp"
#include "host/save_folder.hpp"
#include "support/app_data_dir.hpp"
#include "support/executable_path.hpp"
#include "support/file_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace nuvra::host::gtk {

namespace {

// The answer on the panel process's standard output: one kind byte, then the path or URL,
// then a NUL (neither can hold one).
constexpr char kCancelled = 'C';
constexpr char kPath = 'P';
constexpr char kUrl = 'U';

// The request's fields on the panel process's standard input, each ended by a NUL.
constexpr std::size_t kRequestFields = 6;
using RequestFields = std::array<std::string, kRequestFields>;

// How often the waiting thread looks whether the window is still there to answer.
constexpr int kWindowCheckMs = 250;

// How long after the first page has loaded, and after a panel has closed, the next process
// is started ahead: the page's own start, or the document's write, goes first.
constexpr guint kAheadDelayMs = 2000;

// --- the panel process ---------------------------------------------------------------

// The panel process's loop: a plain GLib loop, not gtk_main(), whose end writes GTK's
// recent-files list (see keep_out_of_recent_files).
GMainLoop* panel_loop()
{
    static GMainLoop* const loop = g_main_loop_new(nullptr, FALSE);
    return loop;
}

struct PanelRun {
    std::string answer;
    bool done { false };
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto& run = *static_cast<PanelRun*>(data);
    run.answer = std::string(1, kCancelled);
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char* path = g_file_get_path(file)) {
                run.answer = kPath + std::string(path);
                g_free(path);
            } else if (char* uri = g_file_get_uri(file)) {
                run.answer = kUrl + std::string(uri);
                g_free(uri);
            }
            g_object_unref(file);
        }
    }
    run.done = true;
    g_main_loop_quit(panel_loop());
}

// The parent handle in the request: "x11:<window id in hex>" or "wayland:<exported
// handle>" (as the desktop portals write a parent window), empty for none.
constexpr std::string_view kX11Parent = "x11:";
constexpr std::string_view kWaylandParent = "wayland:";

// Makes the panel's windows dialogs of the app's window, modal to it, before they are shown
// (a compositor or window manager decides how to place a window when it maps): on X11
// through the window's id, on Wayland through the handle the app exported (xdg-foreign). A
// handle of the other display kind, or one that cannot be used, leaves the panel on its own.
void stay_above(GtkWidget* dialog, std::string const& parent)
{
    if (!dialog || parent.empty())
        return;
    gtk_widget_realize(dialog);
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (!window)
        return;
    auto* display = gdk_window_get_display(window);
    std::string_view const handle(parent);
#ifdef GDK_WINDOWING_X11
    if (handle.starts_with(kX11Parent) && GDK_IS_X11_DISPLAY(display)) {
        auto const xid = std::strtoul(parent.c_str() + kX11Parent.size(), nullptr, 16);
        if (!xid)
            return;
        if (GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, xid)) {
            gdk_window_set_transient_for(window, foreign);
            g_object_unref(foreign);
        }
        return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (handle.starts_with(kWaylandParent) && GDK_IS_WAYLAND_DISPLAY(display)) {
        std::string exported(handle.substr(kWaylandParent.size()));
        gdk_wayland_window_set_transient_for_exported(window, exported.data());
        return;
    }
#endif
    (void)display;
    (void)handle;
}

// The window GTK's chooser builds for a native dialog (it makes it when the native dialog is
// made, unless it goes through a desktop portal): the one toplevel of this process.
GtkWidget* chooser_window()
{
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data))
            found = GTK_WIDGET(item->data);
    g_list_free(toplevels);
    return found;
}

// The file name of the running program (the one at its path before an update replaced it).
std::optional<std::string> program_name()
{
    auto path = support::current_executable_path();
    if (!path)
        return std::nullopt;
    std::string name = path->substr(path->rfind('/') + 1);
    if (name.ends_with(" (deleted)"))
        name.resize(name.size() - std::string_view(" (deleted)").size());
    return name;
}

// Standard input, read by the GTK main loop for the process's whole life: first the
// request, then only its end, which means the app has gone (or no longer wants the panel)
// and nobody is left to answer. The loop keeps reading the display's events meanwhile.
struct Input {
    std::string request;
    bool complete { false };
};

std::size_t fields_in(std::string const& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')); }

gboolean on_input(gint fd, GIOCondition, gpointer data)
{
    auto& input = *static_cast<Input*>(data);
    char chunk[4096];
    ssize_t const n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
        return G_SOURCE_CONTINUE;
    // The app has gone, or no longer wants a panel: end at once, before GTK's teardown
    // (which would write the recent-files list into the user's data folder).
    if (n <= 0)
        ::_exit(input.complete ? 2 : 0);
    if (input.complete)
        return G_SOURCE_CONTINUE; // nothing follows the request
    input.request.append(chunk, static_cast<std::size_t>(n));
    if (fields_in(input.request) >= kRequestFields) {
        input.complete = true;
        g_main_loop_quit(panel_loop());
    }
    return G_SOURCE_CONTINUE;
}

// Runs the main loop until the whole request has arrived.
RequestFields wait_for_request(Input& input)
{
    g_main_loop_run(panel_loop());
    RequestFields fields;
    std::size_t at = 0;
    for (auto& field : fields) {
        auto const end = input.request.find('\0', at);
        field = input.request.substr(at, end - at);
        at = end + 1;
    }
    return fields;
}

// A saved document's name can carry a patient's: nothing chosen here may enter the
// desktop's recent-files list, which every file chooser and file manager shows. The chooser
// adds what it saves to GTK's recent manager, which writes its list from the class handler
// of its "changed" signal and again when gtk_main() returns: here that handler does nothing
// and gtk_main() never runs, so the list on disk stays exactly as other programs left it.
// (Switching the list off in GTK's settings instead writes it back empty, wiping every other
// program's entries.)
void keep_out_of_recent_files()
{
    auto* recent = static_cast<GtkRecentManagerClass*>(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));
    recent->changed = [](GtkRecentManager*) {};
    // The class stays referenced for the process's life, with the handler replaced.
}

// On the accessibility bus this process is an application of its own, which GTK names by
// the program's name: the app's, which the panel keeps for its window's class. A screen
// reader listing the applications would show the app twice, so the panel says what it is.
// Its accessibility stays on: the panel must be usable with a screen reader.
void name_on_accessibility_bus(std::string name)
{
    static std::string bus_name;
    bus_name = std::move(name);
    ATK_OBJECT_GET_CLASS(atk_get_root())->get_name = [](AtkObject*) -> gchar const* { return bus_name.c_str(); };
}

}

int run_save_panel(int argc, char** argv)
{
    // The app's end is seen as the end of the input, not by a parent-death signal: that
    // comes when the thread that started the process ends, which may be long before the app.
    if (argc != 2)
        return 2;
    // Started as /proc/self/exe: the app's own name and class for the panel's window, as
    // the app's window has them, so the desktop groups the panel with it.
    std::string const app_id = host::compiled_app_config().identifier;
    g_set_prgname(app_id.c_str());
    if (!gtk_init_check(&argc, &argv))
        return 2;
    gdk_set_program_class(app_id.c_str());
    name_on_accessibility_bus(app_id + ".save-panel");
    keep_out_of_recent_files();

    // Everything the request does not decide is built before it comes.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK replaces an existing file silently unless asked to confirm.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

    Input input;
    g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &input);
    auto const [filter_label, extension, proposed_name, parent, folder, title] = wait_for_request(input);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_label.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    if (!folder.empty())
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
    // Untitled, a screen reader would name the panel by the program's identifier.
    if (!title.empty())
        gtk_native_dialog_set_title(GTK_NATIVE_DIALOG(native), title.c_str());
    PanelRun run;
    g_signal_connect(native, "response", G_CALLBACK(on_response), &run);
    stay_above(chooser_window(), parent);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    // Ends at the answer (or, from on_input, when the input ends first).
    g_main_loop_run(panel_loop());
    g_object_unref(native);
    if (!run.done)
        return 2;
    run.answer.push_back('\0');
    return support::write_all(STDOUT_FILENO, run.answer) ? 0 : 2;
}

namespace {

// --- the app's side --------------------------------------------------------------------

// One panel process: its request goes in on standard input, its answer comes out on
// standard output. Started with posix_spawn: a fork would copy the app's page tables, and
// every thread of the app that touches memory meanwhile waits (up to a few hundred ms).
// Ending the holder closes its input and kills the process; the main loop reaps it.
class PanelProcess {
public:
    // Throws when the process cannot be started.
    static PanelProcess start()
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("the save panel could not be started");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("the save panel could not be started");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // Nothing else of the app's reaches the panel, close-on-exec or not.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The starting thread's blocked signals, and the app's ignored SIGPIPE, stay here.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The running program's own file, also once an update has replaced the one at its path,
        // under the program's own name (so it reads as part of the app in a process list).
        std::string const name = program_name().value_or("nuvra-desktop");
        char const* argv[] = { name.c_str(), kSavePanelFlag, nullptr };
        pid_t pid = 0;
        int const failed = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        if (failed) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error(std::string("the save panel could not be started: ") + g_strerror(failed));
        }
        // Nobody reaps it before the holder has its pidfd, so the pid is still this process.
        int const pidfd = ::pidfd_open(pid, 0);
        return PanelProcess(pid, pidfd, in[1], out[0]);
    }

    PanelProcess(PanelProcess&& other) noexcept
        : m_pid(std::exchange(other.m_pid, 0))
        , m_pidfd(std::exchange(other.m_pidfd, -1))
        , m_in(std::exchange(other.m_in, -1))
        , m_out(std::exchange(other.m_out, -1))
    {
    }
    PanelProcess& operator=(PanelProcess&& other) noexcept
    {
        if (this != &other) {
            end();
            m_pid = std::exchange(other.m_pid, 0);
            m_pidfd = std::exchange(other.m_pidfd, -1);
            m_in = std::exchange(other.m_in, -1);
            m_out = std::exchange(other.m_out, -1);
        }
        return *this;
    }
    PanelProcess(PanelProcess const&) = delete;
    ~PanelProcess() { end(); }

    // It has ended (or closed its output) without being asked: it writes nothing before
    // its request, so anything to read, or the end of its output, means it is gone.
    bool gone() const
    {
        pollfd ready { m_out, POLLIN, 0 };
        while (::poll(&ready, 1, 0) < 0)
            if (errno != EINTR)
                return true;
        return ready.revents != 0;
    }

    // Writes the request; false when the process no longer reads it. The input stays open
    // until the holder ends: its end tells the process that nobody waits for an answer.
    bool send(std::string_view request) { return support::write_all(m_in, request); }

    int out_fd() const { return m_out; }

    // Waits for the process to end after its answer (or its death), and reaps it.
    void wait()
    {
        if (!m_pid)
            return;
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
        m_pid = 0;
    }

private:
    // Closes its input and output; one not reaped yet is killed and left to the main loop
    // to reap.
    void end()
    {
        if (m_in >= 0)
            ::close(m_in);
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid) {
            if (m_pidfd >= 0)
                ::pidfd_send_signal(m_pidfd, SIGKILL, nullptr, 0);
            g_child_watch_add(
                m_pid, +[](GPid, gint, gpointer) {}, nullptr);
        }
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        m_pid = 0;
        m_pidfd = m_in = m_out = -1;
    }

    PanelProcess(pid_t pid, int pidfd, int in, int out)
        : m_pid(pid)
        , m_pidfd(pidfd)
        , m_in(in)
        , m_out(out)
    {
    }
    pid_t m_pid { 0 }; // 0 once reaped
    int m_pidfd { -1 };
    int m_in { -1 };
    int m_out { -1 };
};

std::string encode_request(SaveRequest const& request, std::string const& parent, std::string const& folder)
{
    std::string out;
    for (std::string const& field : { request.filter_label, request.extension, request.proposed_name, parent, folder, request.title }) {
        if (field.find('\0') != std::string::npos)
            throw std::runtime_error("the save panel cannot be asked for a name holding a NUL");
        out += field;
        out += '\0';
    }
    return out;
}

}

// The process started ahead, and whether one is on its way. Main thread only.
struct GtkSavePanel::Ahead {
    std::weak_ptr<WebViewHost> host;
    std::optional<PanelProcess> spare;
    bool starting { false };
    bool closed { false }; // the window is gone: nothing more is started

    // On main: a process is started `delay_ms` from now, unless one waits, one is on its
    // way, or the window is gone. It is started on a thread of the blocking pool (the
    // starting thread waits until the new process runs the program, a few ms on a busy
    // machine) and handed back to main.
    static void start_after(std::shared_ptr<Ahead> const& self, guint delay_ms)
    {
        if (self->closed || self->spare || self->starting)
            return;
        self->starting = true;
        g_timeout_add_full(
            G_PRIORITY_LOW, delay_ms, +[](gpointer data) -> gboolean {
            auto const& weak_ahead = *static_cast<std::weak_ptr<Ahead>*>(data);
            auto self = weak_ahead.lock();
            if (!self)
                return G_SOURCE_REMOVE;
            auto host = self->host.lock();
            if (self->closed || self->spare || !host) {
                self->starting = false;
                return G_SOURCE_REMOVE;
            }
            try {
                host->runtime().spawn_blocking([weak_ahead, weak_host = self->host] {
                    std::shared_ptr<PanelProcess> started;
                    try {
                        started = std::make_shared<PanelProcess>(PanelProcess::start());
                    } catch (std::exception const&) {
                        // The next request then starts its own, and reports that one's failure.
                    }
                    auto host = weak_host.lock();
                    if (!host)
                        return;
                    // Dropped unrun (the loop ended), the task takes the process with it.
                    host->post_to_main([weak_ahead, started] {
                        auto self = weak_ahead.lock();
                        if (!self)
                            return;
                        self->starting = false;
                        if (started && !self->closed && !self->spare)
                            self->spare = std::move(*started);
                    });
                });
            } catch (...) {
                // The runtime has stopped: the app is ending.
                self->starting = false;
            }
            return G_SOURCE_REMOVE; },
            new std::weak_ptr<Ahead>(self), +[](gpointer data) { delete static_cast<std::weak_ptr<Ahead>*>(data); });
    }
};

namespace {

// On main: the app's window, its page held still while the panel is open (the panel is
// modal to it), or let go again.
GtkWidget* hold_window(WebViewHost& host, bool held)
{
    GtkWidget* window = host.window_widget();
    if (!window)
        return nullptr;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window)))
        gtk_widget_set_sensitive(child, !held);
    return window;
}

struct Held {
    std::string parent;      // the request's parent handle, empty for none
    bool exported { false }; // the window's Wayland handle is exported for the panel
    std::optional<PanelProcess> spare;
};

// On main, once the panel has closed: the window's exported handle is withdrawn.
void unexport_parent(WebViewHost& host)
{
#ifdef GDK_WINDOWING_WAYLAND
    GtkWidget* window = host.window_widget();
    GdkWindow* gdk_window = window ? gtk_widget_get_window(window) : nullptr;
    if (gdk_window && GDK_IS_WAYLAND_WINDOW(gdk_window))
        gdk_wayland_window_unexport_handle(gdk_window);
#else
    (void)host;
#endif
}

// Holds the window still and takes the process started ahead, if there is one, on main; the
// window's parent handle for the panel: its X11 id, or on Wayland the handle the compositor
// gives it when exported (asked for here and answered through the main loop).
Held post_hold(std::weak_ptr<WebViewHost> const& weak, std::shared_ptr<GtkSavePanel::Ahead> const& ahead)
{
    auto host = weak.lock();
    if (!host)
        throw std::runtime_error("the window host is gone");
    auto promise = std::make_shared<std::promise<Held>>();
    auto held = promise->get_future();
    // A task dropped unrun (the loop ended) breaks the promise: get() then throws.
    host->post_to_main([weak, ahead, promise] {
        auto self = weak.lock();
        Held taken { {}, false, std::exchange(ahead->spare, std::nullopt) };
        GtkWidget* window = self ? hold_window(*self, true) : nullptr;
        GdkWindow* gdk_window = window ? gtk_widget_get_window(window) : nullptr;
#ifdef GDK_WINDOWING_X11
        if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
            taken.parent = fmt::format("{}{:x}", kX11Parent, gdk_x11_window_get_xid(gdk_window));
#endif
#ifdef GDK_WINDOWING_WAYLAND
        if (gdk_window && GDK_IS_WAYLAND_WINDOW(gdk_window)) {
            // Answered once: with the handle, or without one when the export ends unanswered
            // (the window went first).
            struct Export {
                std::shared_ptr<std::promise<Held>> promise;
                Held held;
                bool answered { false };
                void answer(char const* handle)
                {
                    if (std::exchange(answered, true))
                        return;
                    if (handle)
                        held.parent = std::string(kWaylandParent) + handle;
                    promise->set_value(std::move(held));
                }
            };
            taken.exported = true;
            auto* pending = new Export { promise, std::move(taken) };
            bool const asked = gdk_wayland_window_export_handle(
                gdk_window,
                +[](GdkWindow*, char const* handle, gpointer data) { static_cast<Export*>(data)->answer(handle); },
                pending,
                +[](gpointer data) {
                    auto* done = static_cast<Export*>(data);
                    done->answer(nullptr);
                    delete done;
                });
            // Without xdg-foreign the compositor cannot parent a window of another process.
            if (!asked) {
                pending->held.exported = false;
                pending->answer(nullptr);
                delete pending;
            }
            return;
        }
#endif
        promise->set_value(std::move(taken));
    });
    return held.get();
}

bool window_open(std::weak_ptr<WebViewHost> const& weak)
{
    auto host = weak.lock();
    return host && host->has_window("main");
}

// Where the panel opens (host/save_folder.hpp); empty leaves it to GTK.
std::string start_folder()
{
    auto const app_data = support::resolve_app_data_dir();
    std::optional<std::filesystem::path> home, documents;
    if (char const* path = g_get_home_dir())
        home = path;
    // Without the user's folder settings, the usual name under home.
    if (char const* path = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS))
        documents = path;
    else if (home)
        documents = *home / "Documents";
    return save_panel_start_folder(app_data ? save_folder_file(*app_data) : std::filesystem::path(), documents, home).string();
}

void remember_folder_of(std::string const& saved)
{
    if (auto const app_data = support::resolve_app_data_dir())
        remember_save_folder(save_folder_file(*app_data), saved);
}

SaveAnswer parse_answer(std::string const& out)
{
    if (out.size() < 2 || out.back() != '\0')
        throw std::runtime_error("the save panel gave no answer");
    std::string value = out.substr(1, out.size() - 2);
    switch (out.front()) {
    case kCancelled:
        return SaveCancelled {};
    case kPath:
        return SavePath { std::move(value) };
    case kUrl:
        return SaveUrl { std::move(value) };
    default:
        throw std::runtime_error("the save panel gave no answer");
    }
}

}

GtkSavePanel::GtkSavePanel(std::weak_ptr<WebViewHost> host)
    : m_host(host)
    , m_ahead(std::make_shared<Ahead>())
{
    m_ahead->host = std::move(host);
}

GtkSavePanel::~GtkSavePanel() = default;

void GtkSavePanel::start_ahead_after_first_load()
{
    auto host = m_host.lock();
    GtkWidget* window = host ? host->window_widget() : nullptr;
    GtkWidget* view = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (!view || !WEBKIT_IS_WEB_VIEW(view))
        return;
    if (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) && webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))) {
        Ahead::start_after(m_ahead, kAheadDelayMs);
        return;
    }
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_FINISHED)
                return;
            auto ahead = static_cast<std::weak_ptr<Ahead>*>(data)->lock();
            // Once: later loads (a reload) find a process already waiting or due.
            g_signal_handlers_disconnect_by_data(view, data);
            if (ahead)
                Ahead::start_after(ahead, kAheadDelayMs);
        }),
        new std::weak_ptr<Ahead>(m_ahead), +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Ahead>*>(data); },
        GConnectFlags(0));
}

void GtkSavePanel::window_gone()
{
    m_ahead->closed = true;
    m_ahead->spare.reset();
}

SaveAnswer GtkSavePanel::ask(SaveRequest const& request)
{
    auto held = post_hold(m_host, m_ahead);
    struct Release {
        std::weak_ptr<WebViewHost> host;
        std::shared_ptr<Ahead> ahead;
        bool exported;
        ~Release()
        {
            if (auto self = host.lock())
                self->post_to_main([weak = host, ahead = ahead, exported = exported] {
                    if (auto self = weak.lock()) {
                        hold_window(*self, false);
                        if (exported)
                            unexport_parent(*self);
                    }
                    Ahead::start_after(ahead, kAheadDelayMs);
                });
        }
    } release { m_host, m_ahead, held.exported };

    auto const message = encode_request(request, held.parent, start_folder());
    std::optional<PanelProcess> panel;
    if (held.spare && !held.spare->gone() && held.spare->send(message))
        panel = std::move(held.spare);
    held.spare.reset();
    if (!panel) {
        panel = PanelProcess::start();
        if (!panel->send(message))
            throw std::runtime_error("the save panel could not be asked");
    }

    int const fd = panel->out_fd();
    std::string out;
    for (;;) {
        pollfd ready { fd, POLLIN, 0 };
        int const n = ::poll(&ready, 1, kWindowCheckMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            // The window closed while the panel was open: nobody is left to answer.
            if (!window_open(m_host))
                throw std::runtime_error("the window closed while the save panel was open");
            continue;
        }
        char chunk[4096];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    panel->wait();
    auto answer = parse_answer(out);
    if (auto const* chosen = std::get_if<SavePath>(&answer))
        remember_folder_of(chosen->path);
    return answer;
}

}
