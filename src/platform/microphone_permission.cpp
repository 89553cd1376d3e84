/*
 * Provides an authorizer that plays back a scripted permission status and prompt answer, and picks
 * which authorizer the program uses. A script comes from a short text that is parsed into a
 * starting status and, for undecided ones, the answer to give. One mutex guards the scripted
 * state, so status reads, requests and changes to the look-up error may come from different
 * threads. In builds with the test hooks, an environment variable can put a script in place of the
 * Linux authorizer.
 */
#include "platform/microphone_permission.hpp"

#include "platform/linux/linux_microphone_authorizer.hpp"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

namespace nuvra::platform {

ScriptedMicrophoneAuthorizer::ScriptedMicrophoneAuthorizer(std::int64_t status, Answer answer)
    : m_status(status)
    , m_answer(answer)
{
}

std::expected<std::int64_t, std::string> ScriptedMicrophoneAuthorizer::status()
{
    std::lock_guard lock(m_mutex);
    if (m_lookup_error)
        return std::unexpected(*m_lookup_error);
    return m_status;
}

std::expected<std::optional<bool>, std::string> ScriptedMicrophoneAuthorizer::request(std::chrono::milliseconds timeout)
{
    // Copied out so that the sleep for Never happens without the mutex, leaving status() free to
    // answer meanwhile.
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        if (m_lookup_error)
            return std::unexpected(*m_lookup_error);
        // Counts requests that get past the look-up error, whatever the answer.
        ++m_prompts;
        answer = m_answer;
        if (answer == Answer::Allow)
            m_status = authorization::granted;
        else if (answer == Answer::Deny)
            m_status = authorization::denied;
    }
    if (answer == Answer::Never) {
        std::this_thread::sleep_for(timeout);
        return std::optional<bool> {};
    }
    return std::optional<bool> { answer == Answer::Allow };
}

void ScriptedMicrophoneAuthorizer::set_lookup_error(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_lookup_error = std::move(error);
}

int ScriptedMicrophoneAuthorizer::prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

std::expected<std::unique_ptr<ScriptedMicrophoneAuthorizer>, std::string> scripted_authorizer_from_text(std::string_view text)
{
    using Answer = ScriptedMicrophoneAuthorizer::Answer;
    if (text == "granted")
        return std::make_unique<ScriptedMicrophoneAuthorizer>(authorization::granted);
    if (text == "denied")
        return std::make_unique<ScriptedMicrophoneAuthorizer>(authorization::denied);
    if (text == "restricted")
        return std::make_unique<ScriptedMicrophoneAuthorizer>(authorization::restricted);
    if (text == "not_determined:grant")
        return std::make_unique<ScriptedMicrophoneAuthorizer>(authorization::not_determined, Answer::Allow);
    if (text == "not_determined:deny")
        return std::make_unique<ScriptedMicrophoneAuthorizer>(authorization::not_determined, Answer::Deny);
    if (text == "not_determined:never")
        return std::make_unique<ScriptedMicrophoneAuthorizer>(authorization::not_determined, Answer::Never);
    // The whole text has to be a number: "3" gives status 3, but "3x" stops early and is refused,
    // as is a value too large for 64 bits.
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size())
        return std::make_unique<ScriptedMicrophoneAuthorizer>(value);
    return std::unexpected(fmt::format("unknown microphone authorization `{}`", text.substr(0, 64)));
}

std::unique_ptr<MicrophoneAuthorizer> default_microphone_authorizer()
{
#ifdef NUVRA_TEST_HOOKS
    if (char const* text = std::getenv("NUVRA_TEST_MIC_AUTH"); text && *text) {
        // Text that does not parse falls through to the Linux authorizer without a message.
        if (auto scripted = scripted_authorizer_from_text(text))
            return std::move(*scripted);
    }
#endif
    return std::make_unique<linux::LinuxMicrophoneAuthorizer>();
}

}
