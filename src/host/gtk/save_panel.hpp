#pragma once
// The save panel of the GTK backend: GTK's native file chooser, shown by a process of its
// own (this executable, started with kSavePanelFlag) as a modal dialog of the window "main"
// (on X11 and on Wayland), whose page is held still meanwhile; the asking thread waits for the answer. Building and drawing
// the chooser takes a few hundred milliseconds of a GTK main loop, which in the app's own
// process would hold up every call and every frame of the page; starting GTK in a fresh
// process takes a second or two more, so one panel process is started ahead, once the
// first page has loaded and again after each panel, and waits for its request.

#include "host/save_dialog.hpp"

#include <chrono>
#include <memory>

namespace nuvra::host::gtk {

class WebViewHost;

// The only argument that makes this executable the panel process:
//   <executable> --save-panel
// It starts GTK and builds the chooser, then reads its request on standard input: the
// filter label, the extension, the proposed name, the window to stay above as a dialog of
// it ("x11:<window id in hex>", "wayland:<handle exported through xdg-foreign>", empty
// for none), the folder to open in (empty for GTK's choice) and the title (empty
// for none), each ended by a NUL. Nothing it shows or chooses enters the desktop's recent-files list. It prints the answer on standard output and
// exits 0; 2 when it could not show or answer, or when its input ends while the panel is
// open (the app is gone); 0 without a panel when its input ends before the request.
inline constexpr char const* kSavePanelFlag = "--save-panel";
int run_save_panel(int argc, char** argv);

class GtkSavePanel final : public SaveDialogService {
public:
    explicit GtkSavePanel(std::weak_ptr<WebViewHost> host);
    ~GtkSavePanel() override;

    // One filter (the label, "*.<extension>"), the proposed name, the request's title and
    // GTK's overwrite confirmation; opens in the folder of the last file saved through it
    // (host/save_folder.hpp). Throws when the host is gone before the
    // panel could be shown, when the panel process fails, or when the window closes while
    // the panel is open (the panel then closes too). A chosen file without a local path
    // comes back as its URI. A process started ahead that died before it was asked is
    // replaced by a fresh one; one that dies once asked fails the request.
    SaveAnswer ask(SaveRequest const& request) override;

    // On main, once "main" is open: the first process is started ahead a moment after the
    // window's first page has loaded, when it no longer competes with the page's start.
    void start_ahead_after_first_load();
    // On main, when "main" is gone: the process started ahead ends, and no other starts.
    void window_gone();

    struct Ahead;

private:
    std::weak_ptr<WebViewHost> m_host;
    std::shared_ptr<Ahead> m_ahead;
};

}
