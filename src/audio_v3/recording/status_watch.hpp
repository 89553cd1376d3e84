#pragma once
// Tells the page what it shows of the running recording, when that changes: the flags, the
// lost seconds, and the level once its meter would move: the meter shows the level in 2 dB
// steps and moves only when the level is more than a step from what it shows (or to or from
// empty), so the watch follows the meter's own steps and each level told is one step drawn.
// The page takes each status as it is told instead of asking across processes every 100 ms,
// so nothing of it wakes up while nothing changes. The command still answers whoever asks.
// The level is told at most every kShownLevelInterval, whatever it did (a step, to or from
// empty, across the activity floor): each one the page draws costs a repaint of its meter, and
// a meter that moves five times a second reads as live to whoever watches it. A crossing of the
// floor within that interval is held back and told with its age at its end, as off screen
// below; a flag is told at once.
// While no meter of the level is on screen (window unmapped or minimised, or no meter on the
// page) the level is told only when it crosses the floor the page's audio-health watch
// counts activity from, so what the page decides from the level stays as it was while the
// web process sleeps. Once a meter is on screen again, the next reading tells the level as
// it is. Off screen those crossings (at every pause between words) are held back and told
// together at most every kHiddenTellInterval, each with its age, so the page fills in its
// activity window as it would have from each one told at once but wakes once a second, not at
// every word; a flag is still told at once, with what was held back.
//
// Threads: the watch ticks on the runtime's async pool; the page hears it from main.

#include "audio_v3/recording/recorder.hpp"
#include "host/app_handle.hpp"
#include "host/event.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::audio_v3::recording {

// A level crossing held back off screen: its level and how long before the status it was.
struct RecorderLevelCrossing {
    float level { 0 };
    std::int64_t ago_ms { 0 };
};

constexpr auto wire_shape(std::type_identity<RecorderLevelCrossing>)
{
    using S = RecorderLevelCrossing;
    using namespace support::wire;
    return shape<S>("RecorderLevelCrossing", member("level", &S::level), member("ago_ms", &S::ago_ms));
}

// The event's payload: {"recording_id", "status": V3RecorderStatus as the command answers it,
// "crossings"?: those held back before it, oldest first (left out when none)}, or
// {"recording_id", "error": the command's failure text} once the watch can no longer read it.
struct RecorderStatusMessage {
    std::string recording_id;
    std::optional<V3RecorderStatus> status;
    std::optional<std::vector<RecorderLevelCrossing>> crossings;
    std::optional<std::string> error;
};

constexpr auto wire_shape(std::type_identity<RecorderStatusMessage>)
{
    using S = RecorderStatusMessage;
    using namespace support::wire;
    return shape<S>("RecorderStatusMessage", member("recording_id", &S::recording_id), omitted_when_absent("status", &S::status),
        omitted_when_absent("crossings", &S::crossings), omitted_when_absent("error", &S::error));
}

using RecorderStatusEvent = host::Event<"audio-v3:recorder-status", RecorderStatusMessage>;
inline constexpr std::string_view kRecorderStatusEvent = RecorderStatusEvent::kName;
inline constexpr std::chrono::milliseconds kStatusWatchInterval { 100 };
// The page's meter: −60 dBFS and below empty, 0 dBFS full, in this many steps (2 dB each).
inline constexpr int kMeterSteps = 30;
// The page's audio-health watch counts a reading at or above this as activity.
inline constexpr double kActivityFloorDb = -55.0;
inline constexpr std::chrono::milliseconds kShownLevelInterval { 200 };
inline constexpr std::chrono::milliseconds kHiddenTellInterval { 1000 };

// The step the page's meter shows for `level` after showing `shown` (0 empty, kMeterSteps
// full): it moves only when the level is more than a whole step away; no signal empties it.
[[nodiscard]] int next_meter_step(float level, int shown);

// Whether the page, having been told `told` (its meter showing that level's step), would show
// (a meter on screen) or decide (none) anything differently from `now`.
[[nodiscard]] bool page_shows_differently(V3RecorderStatus const& told, V3RecorderStatus const& now, bool on_screen = true);

// The status to tell the page after each reading taken `at`, or none while it would show the
// same, or only a level moved within kShownLevelInterval of the last one told, or off screen
// only the level crossed the activity floor within kHiddenTellInterval of the first crossing
// held back. Back on screen, the first reading is told as it is.
class StatusChanges {
public:
    using Clock = std::chrono::steady_clock;
    struct Crossing {
        float level;
        Clock::time_point at;
    };
    [[nodiscard]] std::optional<V3RecorderStatus> next(V3RecorderStatus const& now, bool on_screen = true, Clock::time_point at = Clock::now());
    // The crossings held back until the status `next` just returned, oldest first: told with it.
    [[nodiscard]] std::vector<Crossing> take_crossings() { return std::exchange(m_crossings, {}); }

private:
    std::optional<V3RecorderStatus> m_told;
    Clock::time_point m_told_at {};
    int m_shown_step = 0; // the meter's step once it took what was told
    bool m_on_screen = true;
    std::vector<Crossing> m_crossings;
};

// Starts watching `recording_id` for the page, every kStatusWatchInterval until it no longer
// runs (that last status is told too) or cannot be read. The first reading is always told.
void watch_recorder_status(host::AppHandle& app, std::shared_ptr<V3RecorderManager> manager,
    std::shared_ptr<ServerDisavowal> disavowal, std::string recording_id);

}
