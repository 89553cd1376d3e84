/*
 * Drives save_export_document from document bytes to the file on disk, with a scripted panel
 * giving the user's answer. The fixture's save() turns the callback into a blocking call, and
 * entries() then shows what the folder really holds. A result is true for a written file, false
 * for a cancelled panel, or an error text. The failure tests also check that old files survive and
 * that no temporary file remains.
 */
#include "document_export/destination.hpp"
#include "document_export/save_export_document.hpp"
#include "document_export/fixtures.hpp"
#include "test_support/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::document_export {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::ScriptedPanel;

// testing means document_export::testing here, which hides the gtest namespace; that is why
// gtest's class is written ::testing::Test and the temporary folder nuvra::testing::TempDir.
std::vector<std::uint8_t> read_all(fs::path const& path) { return testing::fixture_at(path); }

class SaveExportDocument : public ::testing::Test {
protected:
    SaveResult save(std::shared_ptr<host::SaveDialogService> panel, std::vector<std::uint8_t> body, std::string name = "nuvra-note.pdf",
        std::string title = "Enregistrer l’export")
    {
        // The callback refers to these locals, so save() must not return before it has been
        // answered; future.get() provides that wait. A callback that never came would hang the
        // test rather than fail it.
        std::promise<SaveResult> answered;
        auto future = answered.get_future();
        int calls = 0;
        save_export_document(runtime, std::move(panel), std::move(body), std::move(name), std::move(title), [&](SaveResult result) {
            // Counted before set_value, which makes the new count visible to the thread waking
            // from future.get().
            ++calls;
            answered.set_value(std::move(result));
        });
        auto result = future.get();
        EXPECT_EQ(calls, 1);
        return result;
    }
    std::shared_ptr<ScriptedPanel> answering(host::SaveAnswer answer) { return std::make_shared<ScriptedPanel>(std::move(answer)); }
    // Every entry of the folder, hidden temporary files included.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no set order, so the names are sorted before tests compare them
        // with a list.
        std::ranges::sort(names);
        return names;
    }

    // gtest builds a new fixture object for each test, so one test can shut this runtime down
    // without touching the others, and each starts with its own folder.
    host::Runtime runtime;
    nuvra::testing::TempDir dir { "nuvra-export" };
    std::vector<std::uint8_t> const pdf = fixture("note.pdf");
};

TEST_F(SaveExportDocument, CancelAnswersFalseAndWritesNothing)
{
    auto panel = answering(host::SaveCancelled {});
    // Cancelling is a normal outcome with the value false, not an error.
    EXPECT_EQ(save(panel, pdf), SaveResult(false));
    EXPECT_TRUE(entries().empty());
    auto const requests = panel->requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& asked = requests[0];
    EXPECT_EQ(asked.filter_label, "PDF");
    EXPECT_EQ(asked.extension, "pdf");
    EXPECT_EQ(asked.proposed_name, "nuvra-note.pdf");
    EXPECT_EQ(asked.title, "Enregistrer l’export");
}

TEST_F(SaveExportDocument, WritesTheChosenPathAndReplacesAnOldFileKeepingItsMode)
{
    auto const target = dir.path() / "chosen.pdf";
    EXPECT_EQ(save(answering(host::SavePath { target.string() }), pdf), SaveResult(true));
    EXPECT_EQ(read_all(target), pdf);

    auto const docx = fixture("note.docx");
    auto const word = dir.path() / "chosen.docx";
    {
        std::ofstream(word) << "an older, longer export of the same session";
    }
    ::chmod(word.c_str(), 0640);
    auto panel = answering(host::SavePath { word.string() });
    EXPECT_EQ(save(panel, docx, "nuvra-note.docx"), SaveResult(true));
    EXPECT_EQ(read_all(word), docx);
    // The mask keeps only the permission bits. 0640 differs from the 0644 that a new file gets
    // under the common 022 umask, so a replacement that lost the old mode would show.
    EXPECT_EQ(fs::status(word).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(panel->requests().at(0).filter_label, "Word");
    EXPECT_EQ(panel->requests().at(0).extension, "docx");
    // No temporary file is left behind.
    EXPECT_EQ(entries(), (std::vector<std::string> { "chosen.docx", "chosen.pdf" }));
}

TEST_F(SaveExportDocument, ALinkChosenAsTargetStaysALink)
{
    auto const real = dir.path() / "real.pdf";
    auto const link = dir.path() / "link.pdf";
    {
        std::ofstream(real) << "old";
    }
    fs::create_symlink(real, link);
    EXPECT_EQ(save(answering(host::SavePath { link.string() }), pdf), SaveResult(true));
    // Renaming a new file over the link's own path would turn it into a regular file. Both checks
    // together show that the bytes went to real.pdf while link.pdf still points at it.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_all(real), pdf);
}

TEST_F(SaveExportDocument, UrlAnswersWriteOnlyLocalFiles)
{
    auto const tmp = dir.path().string();
    struct Case {
        std::string url;
        std::optional<std::string> path; // written there, else "Invalid destination"
    };
    // An absent host, an empty one and exact lower-case "localhost" are local; the scheme may be
    // in any case. The path is percent-decoded, so "/d%20e.pdf" is written as "/d e.pdf". Relative
    // paths, a bare root, a trailing slash, a fragment and an encoded NUL are refused.
    std::vector<Case> const table {
        { "file://localhost" + tmp + "/a.pdf", tmp + "/a.pdf" },
        { "file://" + tmp + "/b.pdf", tmp + "/b.pdf" },
        { "file:" + tmp + "/c.pdf", tmp + "/c.pdf" },
        { "FILE://" + tmp + "/d%20e.pdf", tmp + "/d e.pdf" },
        { "file://otherhost" + tmp + "/x.pdf", std::nullopt },
        { "file://LOCALHOST" + tmp + "/x.pdf", std::nullopt },
        { "file://user@localhost" + tmp + "/x.pdf", std::nullopt },
        { "sftp://h" + tmp + "/x.pdf", std::nullopt },
        { "file:x.pdf", std::nullopt },
        { "file://localhost", std::nullopt },
        { "file://localhost/", std::nullopt },
        { "file://" + tmp + "/", std::nullopt },
        { "file://" + tmp + "/x.pdf#frag", std::nullopt },
        { "file://" + tmp + "/x%00.pdf", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(local_path_from_url(c.url), c.path);
        // Every row also goes through a whole save, so the parser's verdict and the task's
        // behaviour cannot drift apart.
        auto result = save(answering(host::SaveUrl { c.url }), pdf);
        if (c.path) {
            EXPECT_EQ(result, SaveResult(true));
            EXPECT_EQ(read_all(*c.path), pdf);
        } else {
            EXPECT_EQ(result, SaveResult(std::unexpected(std::string("Invalid destination"))));
        }
    }
    // Four accepted rows, four files: the refused rows wrote nothing under another name.
    EXPECT_EQ(entries(), (std::vector<std::string> { "a.pdf", "b.pdf", "c.pdf", "d e.pdf" }));
}

TEST_F(SaveExportDocument, AFailedWriteLeavesTheOldFileIntact)
{
    auto const target = dir.path() / "kept.pdf";
    std::string const old = "%PDF-1.4 the export saved last week";
    {
        std::ofstream(target) << old;
    }
    std::vector<std::uint8_t> big = pdf;
    // 1,048,576 bytes is sixteen times the 65,536-byte limit set below, yet far under the 25 MiB
    // document limit, so the refusal comes from the write and not from the format check.
    big.resize(1 << 20, ' ');

    // The disk fills up part-way through: files may not grow past 64 KiB for this write.
    {
        // Exceeding the limit raises SIGXFSZ, which ends the process by default. Once it is
        // ignored, the write fails with an error that the code under test can report.
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        // Only the soft limit drops. The hard limit stays, so an unprivileged process can raise
        // the soft one again afterwards.
        small.rlim_cur = 64 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit covers the whole process, so the result is kept and checked only after the old
        // limit and signal handler are back.
        auto result = save(answering(host::SavePath { target.string() }), big);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(result, SaveResult(std::unexpected(std::string("Could not save document"))));
    }
    EXPECT_EQ(read_all(target), std::vector<std::uint8_t>(old.begin(), old.end()));
    EXPECT_EQ(entries(), std::vector<std::string> { "kept.pdf" });

    // A folder that takes no new file (permissions bind only a user other than root).
    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0555);
        // kept.pdf itself is still writable, so an in-place overwrite would succeed. The expected
        // failure shows that the save first needs a new file in the folder.
        auto result = save(answering(host::SavePath { target.string() }), pdf);
        ::chmod(dir.path().c_str(), 0755);
        EXPECT_EQ(result, SaveResult(std::unexpected(std::string("Could not save document"))));
        EXPECT_EQ(read_all(target), std::vector<std::uint8_t>(old.begin(), old.end()));
        EXPECT_EQ(entries(), std::vector<std::string> { "kept.pdf" });
    }
    // A folder that does not exist, and a folder chosen as the file.
    EXPECT_EQ(save(answering(host::SavePath { (dir.path() / "gone" / "x.pdf").string() }), pdf),
        SaveResult(std::unexpected(std::string("Could not save document"))));
    fs::create_directory(dir.path() / "folder.pdf");
    EXPECT_EQ(save(answering(host::SavePath { (dir.path() / "folder.pdf").string() }), pdf),
        SaveResult(std::unexpected(std::string("Could not save document"))));
    // An empty path is refused as a destination, unlike the unusable paths above, which fail as
    // writes.
    EXPECT_EQ(save(answering(host::SavePath { "" }), pdf), SaveResult(std::unexpected(std::string("Invalid destination"))));
}

TEST_F(SaveExportDocument, RefusedDocumentsNeverReachThePanelAndAFailingPanelFailsTheTask)
{
    auto panel = answering(host::SavePath { (dir.path() / "x.pdf").string() });
    EXPECT_EQ(save(panel, pdf, ""), SaveResult(std::unexpected(std::string("Invalid document export"))));
    EXPECT_EQ(save(panel, fixture("note.docx"), "nuvra-a.pdf"), SaveResult(std::unexpected(std::string("Unsupported document export"))));
    // Both refused calls shared this panel; its empty request list proves that the document is
    // checked before the user is asked.
    EXPECT_TRUE(panel->requests().empty());

    auto throwing = std::make_shared<ScriptedPanel>(ScriptedPanel::Throws {});
    EXPECT_EQ(save(throwing, pdf), SaveResult(std::unexpected(std::string("Document save task failed"))));
    // A null panel is reported through the callback like a throwing one.
    EXPECT_EQ(save(nullptr, pdf), SaveResult(std::unexpected(std::string("Document save task failed"))));
    EXPECT_TRUE(entries().empty());
}

TEST_F(SaveExportDocument, AJobThatNeverRunsAnswersThatTheTaskFailed)
{
    // With the runtime stopped beforehand the job cannot run, but the callback must still be
    // answered, or save() would block forever.
    runtime.shutdown();
    EXPECT_EQ(save(answering(host::SaveCancelled {}), pdf), SaveResult(std::unexpected(std::string("Document save task failed"))));
}

}
}
