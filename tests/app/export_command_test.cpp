// save_export_document as the page reaches it: a raw body and its header through the
// command table, the registered body, and a scripted save panel in the host's place.
#include "app/command_fixture.hpp"
#include "document_export/document_format.hpp"
#include "document_export/fixtures.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace nuvra;

namespace {

namespace fs = std::filesystem;
using document_export::testing::fixture;
using document_export::testing::fixture_at;
using document_export::testing::ScriptedPanel;

struct ExportCommand : nuvra::testing::CommandTableFixture {
    std::shared_ptr<ScriptedPanel> panel;
    nuvra::testing::TempDir dir { "nuvra-export-command" };

    // Puts a scripted panel where the command looks for the save dialog, so a test has to call
    // this before send. The panel is also kept in the fixture, which lets the test read afterwards
    // what the command asked of it.
    void answer_with(host::SaveAnswer answer)
    {
        panel = std::make_shared<ScriptedPanel>(std::move(answer));
        ASSERT_TRUE(fake.states().manage<host::SaveDialogService>(panel).has_value());
    }

    app::Json send(host::Payload payload, std::vector<std::pair<std::string, std::string>> headers)
    {
        return send_payload("save_export_document", std::move(payload), std::move(headers));
    }
};

TEST_F(ExportCommand, SavesTheRawBodyUnderTheHeadersName)
{
    auto const target = dir.path() / "saved.docx";
    answer_with(host::SavePath { target.string() });
    auto const docx = fixture("note.docx");
    EXPECT_TRUE(dispatcher->has_body("save_export_document"));
    // The header name is in lower case here and in mixed case in the tests below; both spellings
    // must find the filename.
    EXPECT_EQ(send(docx, { { "x-export-filename", "nuvra-session-notes.docx" } }), app::Json(true));
    EXPECT_EQ(fixture_at(target), docx);
    ASSERT_EQ(panel->requests().size(), 1u);
    EXPECT_EQ(panel->requests()[0].proposed_name, "nuvra-session-notes.docx");
    EXPECT_EQ(panel->requests()[0].filter_label, "Word");
}

TEST_F(ExportCommand, EachErrorTextReachesThePageAsABareString)
{
    answer_with(host::SaveUrl { "file://elsewhere/x.pdf" });
    auto const pdf = fixture("note.pdf");
    auto oversized = pdf;
    // One byte over the limit. The PDF's own bytes still lead, so only the size differs from a
    // body that is accepted.
    oversized.resize(document_export::kMaxDocumentBytes + 1, ' ');
    auto error = [](char const* text) { return app::Json { { "error", text } }; };
    EXPECT_EQ(send(app::Json::object(), {}), error("Expected a binary document"));
    EXPECT_EQ(send(pdf, {}), error("Missing document filename"));
    // An empty name counts as a present header and gets a different error from a missing one.
    EXPECT_EQ(send(pdf, { { "X-Export-Filename", "" } }), error("Invalid document export"));
    EXPECT_EQ(send(oversized, { { "X-Export-Filename", "nuvra-a.pdf" } }), error("Invalid document export"));
    // The bytes are a PDF but the name ends in .docx: content and extension must agree.
    EXPECT_EQ(send(pdf, { { "X-Export-Filename", "nuvra-a.docx" } }), error("Unsupported document export"));
    // All the refusals above come before the user is asked for a destination.
    EXPECT_TRUE(panel->requests().empty());
    // This request is valid, so the panel is asked once; its answer, a file URL with the host
    // "elsewhere", is what fails.
    EXPECT_EQ(send(pdf, { { "X-Export-Filename", "nuvra-a.pdf" } }), error("Invalid destination"));
    EXPECT_EQ(panel->requests().size(), 1u);
}

TEST_F(ExportCommand, CancelAnswersFalse)
{
    answer_with(host::SaveCancelled {});
    EXPECT_EQ(send(fixture("note.pdf"), { { "X-Export-Filename", "nuvra-a.pdf" } }), app::Json(false));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(ExportCommand, WithoutAPanelTheTaskFails)
{
    // answer_with is not called, so no save dialog service is registered.
    EXPECT_EQ(send(fixture("note.pdf"), { { "X-Export-Filename", "nuvra-a.pdf" } }), (app::Json { { "error", "Document save task failed" } }));
}

}
