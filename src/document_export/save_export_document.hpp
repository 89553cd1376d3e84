#pragma once
// save_export_document: checks a downloaded export, asks the user where to save it through
// the host's save panel and writes it there. Answers true (written) or false (the panel
// was cancelled), or one of these texts. Nothing is logged on any path.

#include "document_export/document_format.hpp"
#include "host/call.hpp"
#include "host/runtime.hpp"
#include "host/save_dialog.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::document_export {

inline constexpr std::string_view kInvalidDestination = "Invalid destination";
inline constexpr std::string_view kCouldNotSave = "Could not save document";
inline constexpr std::string_view kSaveTaskFailed = "Document save task failed";

using SaveResult = std::expected<bool, std::string>;

// The blocking part: the panel (one filter for the kind, the proposed name, the title), then the
// write. Runs on a thread that may block; the panel throwing is the caller's to report.
[[nodiscard]] SaveResult save_document(host::SaveDialogService& panel, ExportKind kind, std::string const& filename,
    std::span<std::uint8_t const> body, std::string const& panel_title = {});

// The command: document_format first (so nothing is handed on for a document it
// refuses), then save_document as a job of the blocking pool. `done` is called exactly
// once, from the calling thread for a refused document, else from the job's thread; a job
// that throws, or that never runs, answers "Document save task failed".
void save_export_document(host::Runtime& runtime, std::shared_ptr<host::SaveDialogService> panel, host::Bytes body,
    std::string filename, std::string panel_title, std::function<void(SaveResult)> done);

}
