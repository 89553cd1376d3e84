#pragma once
// The synthetic audio host: devices that play known clips, sample for sample, at the
// clip's own rate, format and channel count. Whole-program tests select it with
// NUVRA_AUDIO_INPUT=synthetic:<wav file>; unit tests build it directly, with several
// devices, injected failures and manual pumping.
//
// Pacing: RealTime delivers one callback every frames_per_callback / (rate × speed)
// seconds on the stream's own thread; Unpaced delivers as fast as the callback returns;
// Manual delivers nothing by itself: the test calls pump() on its own thread.

#include "platform/audio_clip.hpp"
#include "platform/audio_input.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::platform {

enum class Pacing { RealTime,
    Unpaced,
    Manual };

// What a stream does once its clip has been played.
enum class ClipEnd {
    Silence, // goes on with silence
    Loop,    // starts the clip again
    Stall,   // stops calling back, without an error
    Fail,    // reports a stream error
};

struct SyntheticOptions {
    Pacing pacing { Pacing::RealTime };
    double speed { 1.0 }; // RealTime only: 4.0 plays four times faster than real time
    // Frames per callback; 0 uses the stream's fragment_frames, else 10 ms of the clip.
    // May exceed max_callback_frames, so that consumers' limits can be tested.
    std::uint32_t frames_per_callback { 0 };
    ClipEnd at_end { ClipEnd::Silence };
};

// Failures a device reports instead of describing itself or streaming.
struct SyntheticDeviceFaults {
    std::optional<std::string> id;
    std::optional<std::string> default_config;
    std::optional<std::string> supported_configs;
    std::optional<std::string> build;
    std::optional<std::string> play;
};

struct SyntheticDevice {
    std::string native_name; // the id is "synthetic:<native_name>"
    std::string display_name;
    AudioClip clip;
    SyntheticDeviceFaults faults {};
};

// Reads NUVRA_AUDIO_INPUT_PACING: "realtime" (or unset), "unpaced", "manual", or a speed
// factor such as "4x".
[[nodiscard]] std::expected<SyntheticOptions, std::string> synthetic_options_from_text(std::string_view text);
// Reads NUVRA_AUDIO_INPUT_AT_END: "silence" (or unset), "loop" (for runs longer than the
// file), "stall" or "fail".
[[nodiscard]] std::expected<ClipEnd, std::string> clip_end_from_text(std::string_view text);

class SyntheticHost final : public AudioHost {
public:
    // The first device is the default unless default_index says otherwise (none: no
    // default device).
    explicit SyntheticHost(std::vector<SyntheticDevice> devices, SyntheticOptions options = {}, std::optional<std::size_t> default_index = 0);
    // One device, "synthetic:<file name>", playing the WAV file: read as it plays, so a
    // start costs the same whatever the file's length. The file must stay while it plays.
    [[nodiscard]] static std::expected<std::unique_ptr<SyntheticHost>, std::string> from_wav(std::filesystem::path const& path, SyntheticOptions options = {});
    ~SyntheticHost() override;

    [[nodiscard]] std::string_view name() const override { return "synthetic"; }
    [[nodiscard]] std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() override;
    [[nodiscard]] std::unique_ptr<InputDevice> default_input_device() override;

    // Makes input_devices() fail with this text (none: succeed again).
    void set_listing_error(std::optional<std::string> error);
    // Removes a device as an unplug would: it is no longer listed or found, and its playing
    // streams report "synthetic device <name> was unplugged".
    void unplug(std::string_view native_name);

    // Manual pacing: one callback of `frames` frames to every playing stream, on this
    // thread. Returns how many streams were called. Allocates only when asked for a longer
    // callback than any before.
    std::size_t pump(std::size_t frames);
    // Reports a stream error to every playing stream; returns how many.
    std::size_t fail_streams(std::string const& message);
    // Streams built and not yet destroyed; of those, the ones playing.
    [[nodiscard]] std::size_t live_streams() const;
    [[nodiscard]] std::size_t playing_streams() const;

    class State;

private:
    explicit SyntheticHost(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

}
