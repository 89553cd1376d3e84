#pragma once
// The host's save panel, as features see it: a request in, the user's answer out. The
// GTK backend shows the system's file chooser (host/gtk/save_panel.hpp); tests script the
// answers. Registered as a managed state at start-up (one per process).

#include <string>
#include <variant>

namespace nuvra::host {

struct SaveRequest {
    std::string filter_label; // "PDF"
    std::string extension;    // "pdf": the filter's only pattern is "*.pdf"
    std::string proposed_name;
    std::string title; // one line in the page's language; empty: the panel's default
};

struct SaveCancelled { };
// A file-system path chosen by the user.
struct SavePath {
    std::string path;
};
// A location the panel could only name as a URL (not a local file as far as it knows).
struct SaveUrl {
    std::string url;
};

using SaveAnswer = std::variant<SaveCancelled, SavePath, SaveUrl>;

class SaveDialogService {
public:
    virtual ~SaveDialogService() = default;
    // Shows the panel and blocks the calling thread until the user answers. Never called
    // on the main thread. Throws when the panel could not be shown or answered.
    [[nodiscard]] virtual SaveAnswer ask(SaveRequest const& request) = 0;
};

}
