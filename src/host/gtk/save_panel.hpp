#pragma once
// The save panel of the GTK backend: GTK's native file chooser, shown by a process of its
// own (this executable, started with kSavePanelFlag) above the window "main", whose page
// is held still meanwhile; the asking thread waits for the answer. Building and drawing
// the chooser takes a few hundred milliseconds of a GTK main loop, which in the app's own
// process would hold up every call and every frame of the page.

#include "host/save_dialog.hpp"

#include <memory>

namespace nuvra::host::gtk {

class WebViewHost;

// The first argument that makes this executable the panel process:
//   <executable> --save-panel <filter label> <extension> <proposed name> <X11 window id or 0>
// It prints the answer on standard output and exits 0; 2 when it could not show or answer.
inline constexpr char const* kSavePanelFlag = "--save-panel";
int run_save_panel(int argc, char** argv);

class GtkSavePanel final : public SaveDialogService {
public:
    explicit GtkSavePanel(std::weak_ptr<WebViewHost> host);

    // One filter (the label, "*.<extension>"), the proposed name and GTK's overwrite
    // confirmation; no title and no start folder. Throws when the host is gone before the
    // panel could be shown, when the panel process fails, or when the window closes while
    // the panel is open (the panel then closes too). A chosen file without a local path
    // comes back as its URI.
    SaveAnswer ask(SaveRequest const& request) override;

private:
    std::weak_ptr<WebViewHost> m_host;
};

}
