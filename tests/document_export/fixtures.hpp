/*
 * Loads sample files as raw bytes and stands in for the save dialog, so that the tests need no
 * user. The panel is set up once with an answer or a failure, and the test reads back what it was
 * asked.
 */
#pragma once
// The committed sample documents (tests/document_export/fixtures/) and a scripted save panel.

#include "host/save_dialog.hpp"

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvra::document_export::testing {

inline std::vector<std::uint8_t> fixture_at(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Stream-buffer iterators copy each byte, whitespace included; an empty file gives an empty
    // vector.
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline std::vector<std::uint8_t> fixture(std::string const& name)
{
    return fixture_at(std::string(NUVRA_SOURCE_DIR) + "/tests/document_export/fixtures/" + name);
}

// Answers every ask with the scripted answer (or throws when told to), keeping the requests.
class ScriptedPanel final : public host::SaveDialogService {
public:
    // Tag that selects the constructor for a panel whose ask() throws.
    struct Throws { };
    explicit ScriptedPanel(host::SaveAnswer answer)
        : m_answer(std::move(answer))
    {
    }
    explicit ScriptedPanel(Throws)
        : m_answer(host::SaveCancelled {})
        , m_throws(true)
    {
    }
    host::SaveAnswer ask(host::SaveRequest const& request) override
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the throw, so a failing ask still shows up in requests().
        m_requests.push_back(request);
        if (m_throws)
            throw std::runtime_error("the panel could not be shown");
        return m_answer;
    }
    std::vector<host::SaveRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    host::SaveAnswer m_answer;
    bool m_throws { false };
    // Lets ask() and requests() run on different threads; mutable because requests() is const.
    mutable std::mutex m_mutex;
    std::vector<host::SaveRequest> m_requests;
};

}
