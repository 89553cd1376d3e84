#include "audio_v3/dictation/capture_event.hpp"

#include <charconv>
#include <cmath>

namespace nuvra::audio_v3::dictation {

using support::json::Json;

// The double nearest to the float's shortest round-trip decimal: nlohmann then prints that
// decimal rather than the float's exact binary value with 17 digits.
Json float_json(float value)
{
    if (!std::isfinite(value))
        return Json(nullptr);
    char text[32];
    auto const written = std::to_chars(text, text + sizeof text, value);
    auto shortest = static_cast<double>(value);
    std::from_chars(text, written.ptr, shortest);
    return Json(shortest);
}

float rms_level(std::span<float const> samples)
{
    if (samples.empty())
        return 0.0f;
    double sum = 0.0;
    for (float sample : samples)
        sum += static_cast<double>(sample) * static_cast<double>(sample);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

Json pcm_message(std::span<float const> samples, std::uint32_t sample_rate)
{
    Json values = Json::array();
    values.get_ref<Json::array_t&>().reserve(samples.size());
    for (float sample : samples)
        values.push_back(float_json(sample));
    Json message = Json::object();
    message["type"] = "pcm";
    message["samples"] = std::move(values);
    message["sampleRate"] = sample_rate;
    message["level"] = float_json(rms_level(samples));
    return message;
}

Json error_message(CaptureError error)
{
    Json message = Json::object();
    message["type"] = "error";
    message["code"] = code(error);
    return message;
}

Json stopped_message()
{
    Json message = Json::object();
    message["type"] = "stopped";
    return message;
}

}
