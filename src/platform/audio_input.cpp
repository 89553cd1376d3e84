/*
 * Chooses the audio host and supplies what hosts have in common: sample format names and sizes,
 * device identifiers, and the search for a device by identifier. A page's text is first parsed
 * against the host's own name, then the search lists the devices afresh and compares identifier
 * texts. A setting that cannot be used does not fail the choice itself; it yields a host that
 * reports the reason when its devices are listed.
 */
#include "platform/audio_input.hpp"

#include "platform/linux/pulse_audio_input.hpp"
#include "platform/synthetic_audio_input.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace nuvra::platform {

namespace {

// Echoed ids are cut so that a page cannot make error texts arbitrarily long.
constexpr std::size_t echoed_id_limit = 64;

// The limit counts bytes, and the mark comes on top of it: 64 bytes are returned whole, 65 become
// the first 64 and an ellipsis.
std::string echoed(std::string_view text)
{
    if (text.size() <= echoed_id_limit)
        return std::string(text);
    return fmt::format("{}…", text.substr(0, echoed_id_limit));
}

// A host that cannot be used as configured: it lists nothing and says why.
class UnavailableHost final : public AudioHost {
public:
    UnavailableHost(std::string name, std::string reason)
        : m_name(std::move(name))
        , m_reason(std::move(reason))
    {
    }

    std::string_view name() const override { return m_name; }
    // The reason comes out only here. The default device is just null and the inherited find()
    // also turns this error into null, so a caller must list the devices to learn why.
    std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() override { return std::unexpected(m_reason); }
    std::unique_ptr<InputDevice> default_input_device() override { return nullptr; }

private:
    std::string m_name;
    std::string m_reason;
};

#ifdef NUVRA_TEST_HOOKS
std::string env(char const* name)
{
    char const* value = std::getenv(name);
    // Building a string from a null pointer is undefined, so an unset variable becomes empty and
    // the two cases look the same to the caller.
    return value ? value : "";
}
#endif

}

std::string_view sample_format_name(SampleFormat format)
{
    // There is no default label, so compilers can warn when a new enumerator is left out; the
    // return after the switch covers values outside the enum.
    switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::DsdU8: return "dsdu8";
    case SampleFormat::DsdU16: return "dsdu16";
    case SampleFormat::DsdU32: return "dsdu32";
    }
    return "unknown";
}

std::size_t sample_format_bytes(SampleFormat format)
{
    switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16: return 2;
    // Packed samples of three bytes, not 24 bits kept in a 32-bit word.
    case SampleFormat::I24:
    case SampleFormat::U24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
    case SampleFormat::DsdU32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
    }
    // A frame size computed from this is zero too, so code that divides by it must test for that
    // first, as AudioClip::frames() does.
    return 0;
}

DeviceId::DeviceId(std::string host, std::string native_name)
    : m_host(std::move(host))
    , m_native_name(std::move(native_name))
{
}

std::string DeviceId::text() const
{
    return fmt::format("{}:{}", m_host, m_native_name);
}

std::expected<DeviceId, std::string> parse_device_id(std::string_view host_name, std::string_view text)
{
    auto const colon = text.find(':');
    // Only the first colon separates, so "pulse:a:b" gives the native name "a:b". Another host's
    // prefix and an empty native name are both refused.
    if (colon == std::string_view::npos || text.substr(0, colon) != host_name || colon + 1 == text.size())
        return std::unexpected(fmt::format("expected `{}:<device name>`, got `{}`", host_name, echoed(text)));
    return DeviceId(std::string(host_name), std::string(text.substr(colon + 1)));
}

std::unique_ptr<InputDevice> AudioHost::find(DeviceId const& id)
{
    // Another host's identifier is turned away before the devices are enumerated.
    if (id.host() != name())
        return nullptr;
    auto devices = input_devices();
    // A failed listing looks the same to the caller as a device that is gone.
    if (!devices)
        return nullptr;
    std::string const wanted = id.text();
    for (auto& device : *devices) {
        auto device_id = device->id();
        // A device that cannot tell its identifier is passed over. The first match is moved out of
        // the list, and the other devices are destroyed with it on return.
        if (device_id && *device_id == wanted)
            return std::move(device);
    }
    return nullptr;
}

std::unique_ptr<AudioHost> default_host()
{
#ifndef NUVRA_TEST_HOOKS
    // Release builds record from the audio server only.
    return std::make_unique<linux::PulseHost>();
#else
    std::string const setting = env("NUVRA_AUDIO_INPUT");
    // Unset and empty both arrive here as an empty string and mean the audio server.
    if (setting.empty() || setting == "pulse")
        return std::make_unique<linux::PulseHost>();

    constexpr std::string_view synthetic_prefix = "synthetic:";
    if (setting.starts_with(synthetic_prefix)) {
        auto options = synthetic_options_from_text(env("NUVRA_AUDIO_INPUT_PACING"));
        // The host keeps the name "synthetic", so identifiers with that prefix still parse and
        // simply find no device.
        if (!options)
            return std::make_unique<UnavailableHost>("synthetic", fmt::format("NUVRA_AUDIO_INPUT_PACING: {}", options.error()));
        auto at_end = clip_end_from_text(env("NUVRA_AUDIO_INPUT_AT_END"));
        if (!at_end)
            return std::make_unique<UnavailableHost>("synthetic", fmt::format("NUVRA_AUDIO_INPUT_AT_END: {}", at_end.error()));
        // The end behaviour has a variable of its own and is merged into the pacing options before
        // the host is built from them.
        options->at_end = *at_end;
        // Everything after the prefix is the path, further colons included: "synthetic:/tmp/a.wav"
        // plays /tmp/a.wav.
        auto host = SyntheticHost::from_wav(setting.substr(synthetic_prefix.size()), *options);
        if (!host)
            return std::make_unique<UnavailableHost>("synthetic", fmt::format("synthetic input: {}", host.error()));
        return std::move(*host);
    }
    // An unknown setting does not fall back to the audio server, so a misspelt one shows up as an
    // error in the device list.
    return std::make_unique<UnavailableHost>("unknown", fmt::format("NUVRA_AUDIO_INPUT: unknown audio input `{}`", echoed(setting)));
#endif
}

}
