/*
 * Runs document_format over a table of names and bodies and compares the kind it returns, or the
 * error. A bad name or an oversized body is invalid; a well-formed name whose extension and
 * leading bytes do not match a known kind is unsupported. The rows sit on both sides of each
 * limit, and some break two rules at once to fix which one is reported.
 */
#include "document_export/document_format.hpp"
#include "document_export/fixtures.hpp"

#include <gtest/gtest.h>

namespace nuvra::document_export {
namespace {

using testing::fixture;

std::vector<std::uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }

// Grows a sample to an exact size with trailing spaces, leaving its signature in front. A size
// below the body's own would cut it instead.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> body, std::size_t size)
{
    body.resize(size, ' ');
    return body;
}

TEST(DocumentFormat, NamesPrefixesMagicBytesAndSizes)
{
    auto const pdf = fixture("note.pdf");
    auto const docx = fixture("note.docx");
    auto const odt = fixture("note.odt");
    // The three UTF-8 byte-order mark bytes push "%PDF-" to offset 3, which shows that the
    // signature must stand at offset 0.
    std::vector<std::uint8_t> bom_pdf { 0xEF, 0xBB, 0xBF };
    bom_pdf.insert(bom_pdf.end(), pdf.begin(), pdf.end());
    ExportKind const PDF { "PDF", "pdf" };
    ExportKind const Word { "Word", "docx" };
    // Held as std::string so that std::unexpected(invalid) in the table deduces the error type
    // that Case::expected has.
    std::string const invalid(kInvalidDocumentExport), unsupported(kUnsupportedDocumentExport);

    struct Case {
        char const* why;
        std::string name;
        std::vector<std::uint8_t> body;
        std::expected<ExportKind, std::string> expected;
    };
    // The name limit counts the whole name: 6 bytes of "nuvra-", 90 letters and 4 bytes of ".pdf"
    // make 100 and pass, and one more letter fails. The bare prefix is a valid name without an
    // extension, so it is unsupported rather than invalid. The oversized .odt row breaks the size
    // and the kind rules together and must report invalid.
    std::vector<Case> const table {
        { "the prefix alone passes the name checks", "nuvra-", pdf, std::unexpected(unsupported) },
        { "100-byte name", "nuvra-" + std::string(90, 'a') + ".pdf", pdf, PDF },
        { "101-byte name", "nuvra-" + std::string(91, 'a') + ".pdf", pdf, std::unexpected(invalid) },
        { "5 bytes", "nuvra", pdf, std::unexpected(invalid) },
        { "empty name", "", pdf, std::unexpected(invalid) },
        { "two dots", "nuvra-a..pdf", pdf, std::unexpected(invalid) },
        { "space", "nuvra-a b.pdf", pdf, std::unexpected(invalid) },
        { "slash", "nuvra-a/b.pdf", pdf, std::unexpected(invalid) },
        { "tab", "nuvra-a\tb.pdf", pdf, std::unexpected(invalid) },
        { "upper-case prefix", "NUVRA-a.pdf", pdf, std::unexpected(invalid) },
        { "non-ASCII letter", "nuvra-\xC3\xA9.pdf", pdf, std::unexpected(invalid) },
        { "underscores, digits and upper case after the prefix", "nuvra-Note_2026-01-02.v2.pdf", pdf, PDF },
        { "4-byte signature without its hyphen", "nuvra-a.pdf", bytes("%PDF"), std::unexpected(unsupported) },
        { "the five signature bytes alone", "nuvra-a.pdf", bytes("%PDF-"), PDF },
        { "a byte-order mark before the signature", "nuvra-a.pdf", bom_pdf, std::unexpected(unsupported) },
        { "upper-case extension", "nuvra-a.PDF", pdf, std::unexpected(unsupported) },
        { "PDF name, Word body", "nuvra-a.pdf", docx, std::unexpected(unsupported) },
        { "Word name, PDF body", "nuvra-a.docx", pdf, std::unexpected(unsupported) },
        { "Word", "nuvra-a.docx", docx, Word },
        { "any ZIP passes as Word by its signature", "nuvra-a.docx", odt, Word },
        { "the four ZIP signature bytes alone", "nuvra-a.docx", { 'P', 'K', 3, 4 }, Word },
        { "an empty ZIP has another signature", "nuvra-a.docx", { 'P', 'K', 5, 6 }, std::unexpected(unsupported) },
        { "empty body", "nuvra-a.pdf", {}, std::unexpected(unsupported) },
        { "another extension", "nuvra-a.odt", odt, std::unexpected(unsupported) },
        { "a dot before the extension is allowed here", "nuvra-a.b.docx", docx, Word },
        { "exactly 25 MiB", "nuvra-a.pdf", padded(pdf, kMaxDocumentBytes), PDF },
        { "one byte over 25 MiB", "nuvra-a.pdf", padded(pdf, kMaxDocumentBytes + 1), std::unexpected(invalid) },
        { "the size is checked before the kind", "nuvra-a.odt", padded(odt, kMaxDocumentBytes + 1), std::unexpected(invalid) },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.why);
        // Compares value and error together, so a refusal with the wrong one of the two texts
        // fails as well.
        EXPECT_EQ(document_format(c.name, c.body), c.expected);
    }
}

}
}
