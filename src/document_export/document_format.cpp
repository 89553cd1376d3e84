/*
 * Checks name and size first and the format second, so a bad name is reported as invalid whatever
 * the content. Extension and leading bytes must agree: ZIP bytes under a .pdf name are
 * unsupported.
 */
#include "document_export/document_format.hpp"

#include <algorithm>

namespace nuvra::document_export {

namespace {

// Equals the prefix length, so "nuvra-" alone passes the validity test and then fails as
// unsupported for want of an extension.
constexpr std::size_t kMinNameBytes = 6;
constexpr std::size_t kMaxNameBytes = 100;
constexpr std::string_view kNamePrefix = "nuvra-";

bool is_name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool starts_with(std::span<std::uint8_t const> body, std::string_view magic)
{
    // The size test must come first, because std::equal reads magic.size() bytes from a body that
    // may be shorter or empty.
    return body.size() >= magic.size() && std::equal(magic.begin(), magic.end(), body.begin(), [](char m, std::uint8_t b) {
        return static_cast<std::uint8_t>(m) == b;
    });
}

}

std::expected<ExportKind, std::string> document_format(std::string_view name, std::span<std::uint8_t const> body)
{
    bool const valid = name.size() >= kMinNameBytes && name.size() <= kMaxNameBytes && name.starts_with(kNamePrefix)
        && std::ranges::all_of(name, is_name_byte) && !name.contains("..") && body.size() <= kMaxDocumentBytes;
    if (!valid)
        return std::unexpected(std::string(kInvalidDocumentExport));
    if (name.ends_with(".pdf") && starts_with(body, "%PDF-"))
        return ExportKind { "PDF", "pdf" };
    if (name.ends_with(".docx") && starts_with(body, std::string_view("PK\x03\x04", 4)))
        return ExportKind { "Word", "docx" };
    return std::unexpected(std::string(kUnsupportedDocumentExport));
}

}
