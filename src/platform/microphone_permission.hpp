#pragma once
// Microphone permission: the operating system's answer to "may this application record?".
// Statuses are the system's integers: 0 not determined, 1 restricted, 2 denied, 3 granted;
// callers treat anything else as unknown.
//
// Linux has no per-application microphone permission (access to the audio server is the
// permission), so the Linux authorizer answers "granted" at once and never prompts. Test
// builds can reach the other states with NUVRA_TEST_MIC_AUTH (see
// default_microphone_authorizer).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::platform {

namespace authorization {
inline constexpr std::int64_t not_determined = 0;
inline constexpr std::int64_t restricted = 1;
inline constexpr std::int64_t denied = 2;
inline constexpr std::int64_t granted = 3;
}

class MicrophoneAuthorizer {
public:
    virtual ~MicrophoneAuthorizer() = default;

    // The current status; the error is a look-up failure's text.
    [[nodiscard]] virtual std::expected<std::int64_t, std::string> status() = 0;
    // Shows the system's prompt and waits for the user's answer (true: allowed) for at most
    // `timeout`; none when no answer came in time. Blocks the calling thread.
    [[nodiscard]] virtual std::expected<std::optional<bool>, std::string> request(std::chrono::milliseconds timeout) = 0;
};

// A scripted authorizer: tests, and the test-build override. Thread-safe.
class ScriptedMicrophoneAuthorizer final : public MicrophoneAuthorizer {
public:
    // What a prompt would answer: allow, deny, or never answer.
    enum class Answer { Allow,
        Deny,
        Never };

    explicit ScriptedMicrophoneAuthorizer(std::int64_t status, Answer answer = Answer::Allow);

    std::expected<std::int64_t, std::string> status() override;
    // Allow and Deny answer at once and change the status to granted or denied; Never
    // waits the whole timeout.
    std::expected<std::optional<bool>, std::string> request(std::chrono::milliseconds timeout) override;

    // Makes status() and request() fail with this look-up error.
    void set_lookup_error(std::optional<std::string> error);
    [[nodiscard]] int prompts() const;

private:
    mutable std::mutex m_mutex;
    std::int64_t m_status;
    Answer m_answer;
    std::optional<std::string> m_lookup_error;
    int m_prompts { 0 };
};

// Parses the override's text: "granted", "denied", "restricted", an integer, or
// "not_determined:grant", "not_determined:deny", "not_determined:never".
[[nodiscard]] std::expected<std::unique_ptr<ScriptedMicrophoneAuthorizer>, std::string> scripted_authorizer_from_text(std::string_view text);

// The platform's authorizer. In test builds (NUVRA_TEST_HOOKS), a valid NUVRA_TEST_MIC_AUTH
// replaces it with a scripted one; release builds ignore the variable.
[[nodiscard]] std::unique_ptr<MicrophoneAuthorizer> default_microphone_authorizer();

}
