// Saving a downloaded export where the user chooses.
#include "app/commands/features.hpp"

#include "document_export/save_export_document.hpp"

namespace nuvra::app::commands {

namespace {

// The panel is the host's (a managed state registered with the window); without one the
// save cannot run and the task fails.
void save_export_document(Reply<bool> reply, App app, RawRequest raw)
{
    nuvra::document_export::save_export_document(app->runtime(), app->state<host::SaveDialogService>(), std::move(raw.body),
        std::move(raw.filename), std::move(raw.panel_title), [reply](nuvra::document_export::SaveResult result) { reply(std::move(result)); });
}

constexpr CommandDef kDocumentExport[] = {
    define<"save_export_document", Mode::Async, &save_export_document>(),
};

}

std::span<CommandDef const> document_export() { return kDocumentExport; }

}
