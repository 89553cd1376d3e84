#pragma once
// The messages a dictation capture sends on the page's channel, tagged by "type":
// {"type":"pcm","samples":[…],"sampleRate":48000,"level":0.1} for each buffer of mono
// float samples at the device rate, {"type":"error","code":"…"} when the capture failed,
// and {"type":"stopped"}, always last. A sample or level that is not finite is null.

#include "audio_v3/dictation/capture_error.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvra::audio_v3::dictation {

// A message's form for the page's map: each kind has "type" and its own members.
struct DictationMessage {
    std::string type;
    std::optional<std::vector<std::optional<float>>> samples;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::optional<float>> level;
    std::optional<std::string> code;
};

constexpr auto wire_shape(std::type_identity<DictationMessage>)
{
    using S = DictationMessage;
    using namespace support::wire;
    return shape<S>("DictationMessage", member("type", &S::type), omitted_when_absent("samples", &S::samples),
        omitted_when_absent("sampleRate", &S::sample_rate), omitted_when_absent("level", &S::level),
        omitted_when_absent("code", &S::code));
}

// A 32-bit float as JSON: its shortest round-trip decimal, null when not finite.
[[nodiscard]] support::json::Json float_json(float value);

// Root mean square of the samples; 0 for an empty buffer.
[[nodiscard]] float rms_level(std::span<float const> samples);

// The message as JSON text, written directly: at 100 messages a second a JSON tree of
// every sample cost the app several times what the text does. Samples are written as
// the shortest decimal that reads back as the same 32-bit float, which keeps messages
// about half the size of their double-precision spelling.
[[nodiscard]] std::string pcm_message(std::span<float const> samples, std::uint32_t sample_rate);
[[nodiscard]] support::json::Json error_message(CaptureError error);
[[nodiscard]] support::json::Json stopped_message();

}
