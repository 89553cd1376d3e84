#pragma once
// The managed state `GoogleOAuth` (at most one sign-in `Attempt`) and the one-shot
// channels between an attempt's task and the commands: the cancel signal and the outcome.

#include "google_oauth/authorize.hpp"
#include "google_oauth/oauth_error.hpp"
#include "support/guarded.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace nuvra::google_oauth {

using Outcome = std::variant<GoogleIdentity, OAuthError>;

namespace detail {
struct OutcomeSlot;
}

// Sends the attempt's outcome once. Destroyed without sending, it tells the receiver the
// task vanished.
class OutcomeSender {
public:
    explicit OutcomeSender(std::shared_ptr<detail::OutcomeSlot> slot);
    OutcomeSender(OutcomeSender&&) noexcept = default;
    OutcomeSender& operator=(OutcomeSender&&) noexcept = default;
    ~OutcomeSender();
    // Dropped silently when nobody listens any more.
    void send(Outcome outcome);

private:
    std::shared_ptr<detail::OutcomeSlot> m_slot;
};

class OutcomeReceiver {
public:
    explicit OutcomeReceiver(std::shared_ptr<detail::OutcomeSlot> slot);
    OutcomeReceiver(OutcomeReceiver&&) noexcept = default;
    OutcomeReceiver& operator=(OutcomeReceiver&&) noexcept = default;
    ~OutcomeReceiver();
    // Calls `then` once, on the sender's thread or at once: with the outcome, or nullopt
    // when the sender vanished without sending.
    void on_ready(std::function<void(std::optional<Outcome>)> then) &&;

private:
    std::shared_ptr<detail::OutcomeSlot> m_slot;
};

std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel();

// The cancel side of an attempt: sending, or dropping the sender, stops the attempt.
class CancelSender {
public:
    explicit CancelSender(std::stop_source source)
        : m_source(std::move(source))
    {
    }
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&&) noexcept = default;
    ~CancelSender() { m_source.request_stop(); }
    void send() { m_source.request_stop(); }

private:
    std::stop_source m_source;
};

struct Attempt {
    std::string id;
    std::optional<CancelSender> cancel;
    std::optional<OutcomeReceiver> receiver;
    std::shared_ptr<std::atomic<bool>> done;
};

// Registered by the namespace's setup step; lives for the whole process.
class GoogleOAuth {
public:
    support::Guarded<std::optional<Attempt>> attempt;

    // The page that started the attempt is gone (a reload, a new document): it can neither
    // wait for nor cancel it, so the attempt is cancelled and forgotten, and the new page can
    // start its own at once. A wait the old page had running answers "cancelled".
    void page_replaced();
};

}
