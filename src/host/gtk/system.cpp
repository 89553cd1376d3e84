/*
 * Launches URIs through GIO and builds message boxes that answer later through a callback. Each
 * box's labels and callback sit in a heap state tied to its "response" connection: the handler
 * reports the choice and destroys the box, and the connection's destroy notify then frees the
 * state.
 */
#include "host/gtk/system.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <utility>

namespace nuvra::host::gtk {

std::optional<std::string> open_uri(std::string const& uri)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return std::nullopt;
    std::string text = error ? error->message : "no application can open this address";
    if (error)
        g_error_free(error);
    return text;
}

void show_message_dialog(GtkWidget* parent, MessageDialog dialog, std::function<void(std::optional<std::string>)> done)
{
    GtkMessageType type = dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
        : dialog.kind == DialogKind::Error                   ? GTK_MESSAGE_ERROR
                                                             : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that a percent sign in it is shown, not read as a format
    // directive.
    auto* box = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    if (!dialog.title.empty())
        gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    if (dialog.buttons.empty())
        dialog.buttons.push_back("OK");
    // Cancel-like buttons first, as GTK lays them out; response ids are the label positions.
    for (std::size_t i = dialog.buttons.size(); i-- > 0;)
        gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons[i].c_str(), static_cast<gint>(i));
    // Response 0 is the first label, although the loop adds its button last.
    gtk_dialog_set_default_response(GTK_DIALOG(box), 0);

    struct State {
        std::vector<std::string> buttons;
        std::function<void(std::optional<std::string>)> done;
    };
    auto* state = new State { std::move(dialog.buttons), std::move(done) };
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* state = static_cast<State*>(data);
            std::optional<std::string> chosen;
            // Closing the box gives a negative GTK response, which leaves chosen empty; with two
            // buttons, response 1 picks buttons[1].
            if (response >= 0 && static_cast<std::size_t>(response) < state->buttons.size())
                chosen = state->buttons[static_cast<std::size_t>(response)];
            // Emptied before the call, so the destroy notify that follows cannot report a second
            // time.
            if (state->done)
                std::exchange(state->done, nullptr)(chosen);
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        state, [](gpointer data, GClosure*) {
            auto* state = static_cast<State*>(data);
            // Still set when the box went without a response, for example destroyed with its
            // parent.
            if (state->done)
                state->done(std::nullopt);
            delete state;
        },
        G_CONNECT_DEFAULT);
    gtk_widget_show_all(box);
}

}
