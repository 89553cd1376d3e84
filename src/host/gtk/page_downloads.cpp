/*
 * Lets the page save blobs it made itself and cancels other downloads. The context's
 * "download-started" handler checks the request's URI; for a blob it connects
 * on_decide_destination(), which shows a save panel and returns at once. The panel's response
 * later sets the destination or cancels the download. Both handlers share one Handler, owned by
 * the context's signal connection.
 */
#include "host/gtk/page_downloads.hpp"

#include "support/log.hpp"

#include <algorithm>
#include <memory>
#include <spdlog/logger.h>
#include <string>

namespace nuvra::host::gtk {

namespace {

struct Handler {
    std::function<GtkWidget*()> parent;
};

// A download without a request or a URI counts as foreign and is refused.
bool from_the_page(WebKitDownload* download)
{
    auto* request = webkit_download_get_request(download);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri && g_str_has_prefix(uri, "blob:");
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data)
{
    auto* handler = static_cast<Handler*>(data);
    GtkWidget* parent = handler->parent ? handler->parent() : nullptr;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        nullptr, parent ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, proposed_download_name(suggested).c_str());
    // The answer comes later: WebKit waits until a destination is set or the download ends.
    g_object_ref(download);
    g_signal_connect(native, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* download = static_cast<WebKitDownload*>(data);
            // An accept that yields no file is treated like a cancel.
            GFile* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr;
            if (file) {
                char* uri = g_file_get_uri(file);
                // The panel has asked about an existing file already.
                webkit_download_set_allow_overwrite(download, TRUE);
                webkit_download_set_destination(download, uri);
                g_free(uri);
                g_object_unref(file);
            } else {
                webkit_download_cancel(download);
            }
            // Pairs with the reference taken when the panel opened; the dialog's own reference,
            // from its creation, ends here too, whichever branch ran.
            g_object_unref(download);
            g_object_unref(dialog);
        }),
        download);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    // TRUE tells WebKit that the destination is being handled, though none is set yet.
    return TRUE;
}

}

std::string proposed_download_name(char const* suggested)
{
    std::string name = suggested ? suggested : "";
    // Both separators count, whatever the platform: "C:\docs\codes.txt" is cut after index 7 to
    // "codes.txt", and "reports/" becomes empty.
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    // This check comes last because the steps above can produce these names: removing a control
    // character from between two dots leaves "..".
    if (name.empty() || name == "." || name == "..")
        name = "download";
    return name;
}

void handle_page_downloads(WebKitWebContext* context, std::function<GtkWidget*()> parent)
{
    auto* handler = new Handler { std::move(parent) };
    g_signal_connect_data(
        context, "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            if (!from_the_page(download)) {
                support::log::get("nuvra::host::gtk")->warn("A download that the page did not make was refused.");
                webkit_download_cancel(download);
                return;
            }
            // The handler is only borrowed here; the closure on the context deletes it.
            g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
        }),
        handler, +[](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags(0));
}

}
