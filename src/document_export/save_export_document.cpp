#include "document_export/save_export_document.hpp"

#include "document_export/destination.hpp"
#include "document_export/document_writer.hpp"

namespace nuvra::document_export {

namespace {

// Answers once; destroyed without an answer (the job was dropped), it answers that the
// task failed.
class AnswerOnce {
public:
    explicit AnswerOnce(std::function<void(SaveResult)> done)
        : m_done(std::move(done))
    {
    }
    ~AnswerOnce()
    {
        if (m_done)
            m_done(std::unexpected(std::string(kSaveTaskFailed)));
    }
    AnswerOnce(AnswerOnce const&) = delete;
    AnswerOnce& operator=(AnswerOnce const&) = delete;
    void operator()(SaveResult result) { std::exchange(m_done, nullptr)(std::move(result)); }

private:
    std::function<void(SaveResult)> m_done;
};

}

SaveResult save_document(host::SaveDialogService& panel, ExportKind kind, std::string const& filename, std::span<std::uint8_t const> body,
    std::string const& panel_title)
{
    auto answer = panel.ask(host::SaveRequest { std::string(kind.filter_label), std::string(kind.extension), filename, panel_title });
    std::string path;
    if (std::holds_alternative<host::SaveCancelled>(answer))
        return false;
    if (auto const* local = std::get_if<host::SavePath>(&answer)) {
        path = local->path;
    } else {
        auto converted = local_path_from_url(std::get<host::SaveUrl>(answer).url);
        if (!converted)
            return std::unexpected(std::string(kInvalidDestination));
        path = std::move(*converted);
    }
    if (path.empty())
        return std::unexpected(std::string(kInvalidDestination));
    // The system's reason is dropped: the page shows one text for every write failure.
    if (!write_document(path, body))
        return std::unexpected(std::string(kCouldNotSave));
    return true;
}

void save_export_document(host::Runtime& runtime, std::shared_ptr<host::SaveDialogService> panel, host::Bytes body,
    std::string filename, std::string panel_title, std::function<void(SaveResult)> done)
{
    auto kind = document_format(filename, body);
    if (!kind)
        return done(std::unexpected(kind.error()));
    auto answer = std::make_shared<AnswerOnce>(std::move(done));
    if (!panel)
        return (*answer)(std::unexpected(std::string(kSaveTaskFailed)));
    // The request's bytes move into the job: one copy of the document, however large.
    auto job = [answer, panel = std::move(panel), kind = *kind, filename = std::move(filename),
                   panel_title = std::move(panel_title), body = std::move(body)]() mutable {
        SaveResult result = std::unexpected(std::string(kSaveTaskFailed));
        try {
            result = save_document(*panel, kind, filename, body, panel_title);
        } catch (...) {
        }
        (*answer)(std::move(result));
    };
    try {
        runtime.spawn_blocking(std::move(job));
    } catch (...) {
        // Not started: the answer's owner (the job) is gone and answered.
    }
}

}
