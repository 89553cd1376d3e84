#pragma once
// A synthetic microphone that plays ten seconds of 48 kHz stereo noise (the same noise on
// every run), for benchmarks that need audio which does not compress to nothing.

#include "platform/synthetic_audio_input.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nuvra::bench {

inline std::shared_ptr<platform::SyntheticHost> noise_host(platform::SyntheticOptions options)
{
    std::vector<float> samples(48000 * 2 * 10);
    std::uint32_t state = 12345;
    for (auto& s : samples) {
        state = state * 1664525U + 1013904223U;
        s = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0F * 0.5F;
    }
    std::vector<platform::SyntheticDevice> devices;
    devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<float const>(samples), 2, 48000) });
    return std::make_shared<platform::SyntheticHost>(std::move(devices), options);
}

}
