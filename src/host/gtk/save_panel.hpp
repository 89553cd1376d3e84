#pragma once
// The save panel of the GTK backend: GTK's native file chooser, modal on the window
// "main", shown from the main thread while the asking thread waits.

#include "host/save_dialog.hpp"

#include <memory>

namespace nuvra::host::gtk {

class WebViewHost;

class GtkSavePanel final : public SaveDialogService {
public:
    explicit GtkSavePanel(std::weak_ptr<WebViewHost> host);

    // One filter (the label, "*.<extension>"), the proposed name and GTK's overwrite
    // confirmation; no title and no start folder. Throws when the host is gone before the
    // panel could be shown. A chosen file without a local path comes back as its URI.
    SaveAnswer ask(SaveRequest const& request) override;

private:
    std::weak_ptr<WebViewHost> m_host;
};

}
