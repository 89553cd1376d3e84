#pragma once
// The two kinds of document the service exports, recognised from the proposed file name
// and the document's first bytes. Pure: no I/O, byte-wise and case-sensitive throughout.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::document_export {

// 25 MiB; a document of exactly this size is accepted.
inline constexpr std::size_t kMaxDocumentBytes = 26'214'400;

inline constexpr std::string_view kInvalidDocumentExport = "Invalid document export";
inline constexpr std::string_view kUnsupportedDocumentExport = "Unsupported document export";

struct ExportKind {
    std::string_view filter_label; // "PDF" or "Word"
    std::string_view extension;    // "pdf" or "docx"
    friend bool operator==(ExportKind const&, ExportKind const&) = default;
};

// A name of 6 to 100 bytes starting "nuvra-", only ASCII letters, digits, '-', '.', '_',
// without "..", and a document of at most kMaxDocumentBytes, else "Invalid document
// export". Then ".pdf" with "%PDF-" is ("PDF", "pdf"), ".docx" with a ZIP local-file
// header is ("Word", "docx"), anything else "Unsupported document export".
[[nodiscard]] std::expected<ExportKind, std::string> document_format(std::string_view name, std::span<std::uint8_t const> body);

}
