/*
 * Carries one sign-in outcome from the task that produces it to whoever waits for it, through a
 * slot that both ends share. Whichever side comes first leaves something there: send parks the
 * outcome, on_ready parks its callback, and the other side picks it up. Callbacks run after the
 * slot's mutex is released, so one that reaches the same slot again cannot deadlock. page_replaced
 * cancels and forgets the current attempt.
 */
#include "google_oauth/attempt.hpp"

#include <utility>

namespace nuvra::google_oauth {

namespace detail {

struct OutcomeSlot {
    std::mutex mutex;
    // Filled only when the outcome arrives before a listener; on_ready then takes it from here.
    std::optional<Outcome> value;
    bool sender_gone { false };
    bool receiver_gone { false };
    std::function<void(std::optional<Outcome>)> listener;
};

}

std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel()
{
    auto slot = std::make_shared<detail::OutcomeSlot>();
    return { OutcomeSender(slot), OutcomeReceiver(slot) };
}

OutcomeSender::OutcomeSender(std::shared_ptr<detail::OutcomeSlot> slot)
    : m_slot(std::move(slot))
{
}

OutcomeSender::~OutcomeSender()
{
    if (!m_slot)
        return;
    std::function<void(std::optional<Outcome>)> listener;
    {
        std::lock_guard lock(m_slot->mutex);
        m_slot->sender_gone = true;
        // A sender that still holds its slot has not sent, so a waiting listener is told with
        // nullopt.
        if (!m_slot->value)
            listener = std::move(m_slot->listener);
    }
    if (listener)
        listener(std::nullopt);
}

void OutcomeSender::send(Outcome outcome)
{
    // Emptying m_slot makes sending one-shot: a second send returns at once, and the destructor no
    // longer reports a vanished task.
    auto slot = std::move(m_slot);
    if (!slot)
        return;
    std::function<void(std::optional<Outcome>)> listener;
    {
        std::lock_guard lock(slot->mutex);
        slot->sender_gone = true;
        if (slot->receiver_gone)
            return;
        if (slot->listener)
            listener = std::move(slot->listener);
        else
            slot->value = std::move(outcome);
    }
    if (listener)
        listener(std::move(outcome));
}

OutcomeReceiver::OutcomeReceiver(std::shared_ptr<detail::OutcomeSlot> slot)
    : m_slot(std::move(slot))
{
}

OutcomeReceiver::~OutcomeReceiver()
{
    if (!m_slot)
        return;
    std::lock_guard lock(m_slot->mutex);
    m_slot->receiver_gone = true;
}

void OutcomeReceiver::on_ready(std::function<void(std::optional<Outcome>)> then) &&
{
    // Taking the slot also keeps this receiver's destructor from setting receiver_gone, which
    // would make send drop the outcome while the callback waits.
    auto slot = std::move(m_slot);
    if (!slot)
        return then(std::nullopt);
    std::optional<Outcome> ready;
    bool vanished = false;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->value) {
            ready = std::move(slot->value);
        } else if (slot->sender_gone) {
            vanished = true;
        } else {
            slot->listener = std::move(then);
            return;
        }
    }
    if (vanished)
        return then(std::nullopt);
    then(std::move(ready));
}

void GoogleOAuth::page_replaced()
{
    std::optional<Attempt> removed;
    [[maybe_unused]] auto locked = attempt.with([&](std::optional<Attempt>& current) {
        // The exchange empties the state under the lock, so a repeated call finds nothing to
        // cancel.
        removed = std::exchange(current, std::nullopt);
        if (removed && removed->cancel)
            removed->cancel->send();
    });
    // `removed` goes here, outside the lock: its receiver and cancel sender are dropped.
}

}
