#pragma once
// Desktop services of the GTK backend used by the host's namespaces. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace nuvra::host::gtk {

// Opens a URL in the user's default handler through GIO (never a shell).
// Returns an error text when no handler could be started.
std::optional<std::string> open_uri(std::string const& uri);

enum class DialogKind { Info,
    Warning,
    Error };

struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind { DialogKind::Info };
    // Button labels in order, the first being the "OK" one; empty means a single "OK".
    std::vector<std::string> buttons;
};

// Shows a modal message box over `parent` without blocking the loop; `done` receives the
// label of the chosen button, or std::nullopt when the box was dismissed.
void show_message_dialog(GtkWidget* parent, MessageDialog dialog, std::function<void(std::optional<std::string>)> done);

}
