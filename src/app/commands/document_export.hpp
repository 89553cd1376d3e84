// Saving a downloaded export where the user chooses.
#pragma once
#include "app/command_definition.hpp"

#include "document_export/save_export_document.hpp"

namespace nuvra::app::commands {

namespace document_export_bodies {

// The panel is the host's (a managed state registered with the window); without one the
// save cannot run and the task fails. The result is taken by reference: by value, GCC 12 warns
// of a bool it thinks may be read uninitialized.
inline void save_export_document(Reply<bool> reply, App app, RawRequest raw)
{
    nuvra::document_export::save_export_document(app->runtime(), app->state<host::SaveDialogService>(), std::move(raw.body),
        std::move(raw.filename), std::move(raw.panel_title),
        [reply](nuvra::document_export::SaveResult&& result) { reply(std::move(result)); });
}

}

inline constexpr CommandDef kDocumentExport[] = {
    define<"save_export_document", Mode::Async, &document_export_bodies::save_export_document>(),
};

}
