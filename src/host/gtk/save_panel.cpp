#include "host/gtk/save_panel.hpp"

#include "host/gtk/webview_host.hpp"

#include <future>
#include <gtk/gtk.h>
#include <stdexcept>

namespace nuvra::host::gtk {

namespace {

using Promise = std::promise<SaveAnswer>;

SaveAnswer chosen(GtkFileChooser* chooser)
{
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (!file)
        return SaveCancelled {};
    SaveAnswer answer = SaveCancelled {};
    if (char* path = g_file_get_path(file)) {
        answer = SavePath { path };
        g_free(path);
    } else if (char* uri = g_file_get_uri(file)) {
        answer = SaveUrl { uri };
        g_free(uri);
    }
    g_object_unref(file);
    return answer;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<Promise> promise(static_cast<Promise*>(data));
    promise->set_value(response == GTK_RESPONSE_ACCEPT ? chosen(GTK_FILE_CHOOSER(dialog)) : SaveAnswer { SaveCancelled {} });
    g_object_unref(dialog);
}

void show(GtkWidget* parent, SaveRequest const& request, std::unique_ptr<Promise> promise)
{
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        nullptr, parent ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK replaces an existing file silently unless asked to confirm.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_label.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + request.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    g_signal_connect(native, "response", G_CALLBACK(on_response), promise.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}

GtkSavePanel::GtkSavePanel(std::weak_ptr<WebViewHost> host)
    : m_host(std::move(host))
{
}

SaveAnswer GtkSavePanel::ask(SaveRequest const& request)
{
    auto promise = std::make_shared<std::unique_ptr<Promise>>(std::make_unique<Promise>());
    auto answer = (*promise)->get_future();
    {
        auto host = m_host.lock();
        if (!host)
            throw std::runtime_error("the window host is gone");
        // A task dropped unrun (the loop ended) breaks the promise: get() then throws.
        host->post_to_main([weak = m_host, promise, request] {
            if (auto self = weak.lock())
                show(self->window_widget(), request, std::move(*promise));
        });
    }
    return answer.get();
}

}
