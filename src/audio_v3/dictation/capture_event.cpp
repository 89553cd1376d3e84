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

namespace {

// The float's shortest round-trip decimal, which is also a JSON number ("1e-45",
// "3.4028235e+38"); null when not finite. Read back as a double it is the same value
// float_json gives. Negative zero is "-0.0": some readers take "-0" for the integer 0.
void append_float(std::string& out, float value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0.0f && std::signbit(value)) {
        out += "-0.0";
        return;
    }
    char text[32];
    auto const written = std::to_chars(text, text + sizeof text, value);
    out.append(text, written.ptr);
}

}

std::string pcm_message(std::span<float const> samples, std::uint32_t sample_rate)
{
    std::string out;
    out.reserve(64 + samples.size() * 12);
    out += R"({"type":"pcm","samples":[)";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i != 0)
            out += ',';
        append_float(out, samples[i]);
    }
    out += R"(],"sampleRate":)";
    char rate[16];
    auto const written = std::to_chars(rate, rate + sizeof rate, sample_rate);
    out.append(rate, written.ptr);
    out += R"(,"level":)";
    append_float(out, rms_level(samples));
    out += '}';
    return out;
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
