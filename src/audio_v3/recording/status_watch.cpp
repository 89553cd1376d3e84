#include "audio_v3/recording/status_watch.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cmath>

namespace nuvra::audio_v3::recording {

namespace {

// The level in the meter's steps, unrounded: 0 for no signal or −60 dBFS and below.
double meter_steps(float level)
{
    if (!std::isfinite(level) || level <= 0)
        return 0;
    double const db = 20.0 * std::log10(std::min(static_cast<double>(level), 1.0));
    return std::clamp((db + 60.0) / 60.0, 0.0, 1.0) * kMeterSteps;
}

bool active_level(float level)
{
    static double const floor = std::pow(10.0, kActivityFloorDb / 20.0);
    return std::isfinite(level) && level >= floor;
}

bool flags_differ(V3RecorderStatus const& a, V3RecorderStatus const& b)
{
    return a.active != b.active || a.capture_lost != b.capture_lost || a.server_invalidated != b.server_invalidated
        || a.storage_failing != b.storage_failing || a.service_unreachable != b.service_unreachable || a.lost_seconds != b.lost_seconds;
}

// What `now` is to a page told `told`: nothing new, a level a meter would only draw moved,
// or a change the page acts on or shows at once (a flag, the activity floor, silence).
enum class Change { None,
    LevelMoved,
    AtOnce };

Change change_between(V3RecorderStatus const& told, int shown_step, V3RecorderStatus const& now, bool on_screen)
{
    if (flags_differ(told, now) || active_level(told.level) != active_level(now.level))
        return Change::AtOnce;
    if (!on_screen)
        return Change::None;
    int const to = next_meter_step(now.level, shown_step);
    if (to == shown_step)
        return Change::None;
    return to == 0 || shown_step == 0 ? Change::AtOnce : Change::LevelMoved;
}

// One watch: its timer holds it between ticks; it ends with the recording or the runtime.
class Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(host::AppHandle& app, std::shared_ptr<V3RecorderManager> manager, std::shared_ptr<ServerDisavowal> disavowal, std::string recording_id)
        : m_app(app)
        , m_timer(app.runtime().io())
        , m_manager(std::move(manager))
        , m_disavowal(std::move(disavowal))
        , m_recording_id(std::move(recording_id))
    {
    }

    void tick()
    {
        auto status = m_manager->status_of(m_recording_id, *m_disavowal);
        // The watch ends; the page's poll asks the command again, which reports the failure.
        if (!status) {
            host::emit<RecorderStatusEvent>(m_app, { .recording_id = m_recording_id, .error = status.error() });
            return;
        }
        auto const at = StatusChanges::Clock::now();
        if (auto told = m_changes.next(*status, m_app.page_shown() && m_manager->level_shown(), at)) {
            RecorderStatusMessage message { .recording_id = m_recording_id, .status = std::move(*told) };
            if (auto crossings = m_changes.take_crossings(); !crossings.empty()) {
                auto& list = message.crossings.emplace();
                for (auto const& crossing : crossings)
                    list.push_back({ crossing.level, std::chrono::duration_cast<std::chrono::milliseconds>(at - crossing.at).count() });
            }
            host::emit<RecorderStatusEvent>(m_app, message);
        }
        if (!status->active)
            return;
        m_timer.expires_after(kStatusWatchInterval);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code const& error) {
            if (!error)
                self->tick();
        });
    }

private:
    host::AppHandle& m_app;
    boost::asio::steady_timer m_timer;
    std::shared_ptr<V3RecorderManager> m_manager;
    std::shared_ptr<ServerDisavowal> m_disavowal;
    std::string m_recording_id;
    StatusChanges m_changes;
};

}

int next_meter_step(float level, int shown)
{
    double const exact = meter_steps(level);
    int const step = static_cast<int>(std::lround(exact));
    if (step == 0)
        return 0;
    return std::abs(exact - shown) > 1.0 ? step : shown;
}

bool page_shows_differently(V3RecorderStatus const& told, V3RecorderStatus const& now, bool on_screen)
{
    return change_between(told, next_meter_step(told.level, 0), now, on_screen) != Change::None;
}

std::optional<V3RecorderStatus> StatusChanges::next(V3RecorderStatus const& now, bool on_screen, Clock::time_point at)
{
    bool const back_on_screen = on_screen && !m_on_screen;
    m_on_screen = on_screen;
    if (m_told && !back_on_screen) {
        auto change = change_between(*m_told, m_shown_step, now, on_screen);
        bool const held_due = !m_crossings.empty()
            && (on_screen ? at - m_told_at >= kShownLevelInterval : at - m_crossings.front().at >= kHiddenTellInterval);
        // Only the level crossed the floor or emptied the meter: held back with its time, off
        // screen and, on screen, within kShownLevelInterval of the last told.
        bool const level_only = change == Change::AtOnce && !flags_differ(*m_told, now);
        if (level_only && (!on_screen || at - m_told_at < kShownLevelInterval)) {
            m_crossings.push_back({ now.level, at });
            m_told = now; // what the page will know once the crossings are told
            change = Change::None;
        }
        if (!held_due && (change == Change::None || (change == Change::LevelMoved && at - m_told_at < kShownLevelInterval)))
            return std::nullopt;
    }
    if (on_screen)
        m_shown_step = next_meter_step(now.level, m_shown_step);
    m_told = now;
    m_told_at = at;
    return now;
}

void watch_recorder_status(host::AppHandle& app, std::shared_ptr<V3RecorderManager> manager,
    std::shared_ptr<ServerDisavowal> disavowal, std::string recording_id)
{
    if (!manager || !disavowal)
        return;
    auto watch = std::make_shared<Watch>(app, std::move(manager), std::move(disavowal), std::move(recording_id));
    boost::asio::post(app.runtime().io(), [watch] { watch->tick(); });
}

}
