#pragma once
// The audio host over libpulse (PulseAudio, or PipeWire through pipewire-pulse).
//
// - Devices are the server's sources, monitors of sinks left out; ids are
//   "pulse:<source name>", and only names taken from the server's list are ever opened.
// - Every stream has its own threaded main loop and context, so destroying it (disconnect,
//   then joining the loop's thread) is synchronous.
// - Streams never move: a source that goes away fails its stream (error callback) instead
//   of carrying on from another microphone.
// - Samples are requested as float32 (or s16) and the server converts; the record fragment
//   is set explicitly, and callbacks never carry more than max_callback_frames frames.
// - Holes in the record stream arrive as silence and are counted as losses.

#include "platform/audio_input.hpp"

#include <chrono>

namespace nuvra::platform::linux {

class PulseHost final : public AudioHost {
public:
    // Connecting to the server (and each request) gives up after this long.
    explicit PulseHost(std::chrono::milliseconds timeout = std::chrono::seconds(3));

    [[nodiscard]] std::string_view name() const override { return "pulse"; }
    [[nodiscard]] std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() override;
    [[nodiscard]] std::unique_ptr<InputDevice> default_input_device() override;

private:
    std::chrono::milliseconds m_timeout;
};

}
