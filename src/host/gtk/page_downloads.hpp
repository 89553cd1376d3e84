#pragma once
// Files the page itself makes and offers for download (a Blob behind <a download>, such as
// the recovery codes' text file): GTK's save panel asks where, with the page's proposed name
// and an overwrite confirmation. Downloads of anything else are cancelled: the page has no
// reason to fetch files from elsewhere onto the disk.

#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace nuvra::host::gtk {

// `parent` gives the window the panel is modal on (or null), when a download asks.
void handle_page_downloads(WebKitWebContext* context, std::function<GtkWidget*()> parent);

// The name the panel proposes: the page's suggestion without any folder part or control
// character, "download" when nothing is left.
[[nodiscard]] std::string proposed_download_name(char const* suggested);

}
