#include "host/gtk/save_panel.hpp"

#include "host/gtk/gobject_ptr.hpp"
#include "host/gtk/webview_host.hpp"
#include "support/executable_path.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace nuvra::host::gtk {

namespace {

// The answer on the panel process's standard output: one kind byte, then the path or URL,
// then a NUL (neither can hold one).
constexpr char kCancelled = 'C';
constexpr char kPath = 'P';
constexpr char kUrl = 'U';

// How often the waiting thread looks whether the window is still there to answer.
constexpr int kWindowCheckMs = 250;

// --- the panel process ---------------------------------------------------------------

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
    gtk_main_quit();
}

// Keeps the panel above the app's window, as a dialog of it, when both are X11 windows.
void stay_above(unsigned long parent_xid)
{
#ifdef GDK_WINDOWING_X11
    auto* display = gdk_display_get_default();
    if (!parent_xid || !GDK_IS_X11_DISPLAY(display))
        return;
    GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, parent_xid);
    if (!parent)
        return;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WIDGET(item->data);
        if (gtk_widget_get_visible(window) && gtk_widget_get_window(window))
            gdk_window_set_transient_for(gtk_widget_get_window(window), parent);
    }
    g_list_free(toplevels);
    g_object_unref(parent);
#else
    (void)parent_xid;
#endif
}

}

int run_save_panel(int argc, char** argv)
{
    // The app that asked is gone: nobody reads the answer, so no panel either.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1 || argc != 6)
        return 2;
    // Started as /proc/self/exe: the program's own name for the window, as in the app.
    if (auto path = support::current_executable_path()) {
        std::string name = path->substr(path->rfind('/') + 1);
        if (name.ends_with(" (deleted)"))
            name.resize(name.size() - std::string_view(" (deleted)").size());
        g_set_prgname(name.c_str());
    }
    if (!gtk_init_check(&argc, &argv))
        return 2;
    std::string const filter_label = argv[2], extension = argv[3], proposed_name = argv[4];
    unsigned long const parent_xid = std::strtoul(argv[5], nullptr, 10);

    GtkFileChooserNative* native = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK replaces an existing file silently unless asked to confirm.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_label.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
    PanelRun run;
    g_signal_connect(native, "response", G_CALLBACK(on_response), &run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    stay_above(parent_xid);
    gtk_main();
    g_object_unref(native);
    if (!run.done)
        return 2;
    run.answer.push_back('\0');
    for (std::size_t written = 0; written < run.answer.size();) {
        ssize_t n = ::write(STDOUT_FILENO, run.answer.data() + written, run.answer.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 2;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// --- the app's side --------------------------------------------------------------------

// On main: the app's window, for the panel to stay above, and its page held still while the
// panel is open (it is modal to the window). Returns the window's X11 id, 0 when it has none.
unsigned long hold_window(WebViewHost& host, bool held)
{
    GtkWidget* window = host.window_widget();
    if (!window)
        return 0;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window)))
        gtk_widget_set_sensitive(child, !held);
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
        return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk_window));
#endif
    return 0;
}

unsigned long post_hold(std::weak_ptr<WebViewHost> const& weak, bool held)
{
    auto host = weak.lock();
    if (!host)
        throw std::runtime_error("the window host is gone");
    auto promise = std::make_shared<std::promise<unsigned long>>();
    auto xid = promise->get_future();
    // A task dropped unrun (the loop ended) breaks the promise: get() then throws.
    host->post_to_main([weak, promise, held] {
        auto self = weak.lock();
        promise->set_value(self ? hold_window(*self, held) : 0);
    });
    return xid.get();
}

bool window_open(std::weak_ptr<WebViewHost> const& weak)
{
    auto host = weak.lock();
    return host && host->has_window("main");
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
    : m_host(std::move(host))
{
}

SaveAnswer GtkSavePanel::ask(SaveRequest const& request)
{
    auto const xid = std::to_string(post_hold(m_host, true));
    struct Release {
        std::weak_ptr<WebViewHost> host;
        ~Release()
        {
            if (auto self = host.lock())
                self->post_to_main([weak = host] {
                    if (auto self = weak.lock())
                        hold_window(*self, false);
                });
        }
    } release { m_host };

    // The running program's own file, also once an update has replaced the one at its path.
    char const* argv[] = { "/proc/self/exe", kSavePanelFlag, request.filter_label.c_str(), request.extension.c_str(),
        request.proposed_name.c_str(), xid.c_str(), nullptr };
    GError* error = nullptr;
    auto process = GObjectPtr<GSubprocess>::adopt(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error));
    if (!process) {
        std::string message = error ? error->message : "the save panel could not be started";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    int const fd = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(process.get())));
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
            if (!window_open(m_host)) {
                g_subprocess_force_exit(process.get());
                g_subprocess_wait(process.get(), nullptr, nullptr);
                throw std::runtime_error("the window closed while the save panel was open");
            }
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
    g_subprocess_wait(process.get(), nullptr, nullptr);
    return parse_answer(out);
}

}
