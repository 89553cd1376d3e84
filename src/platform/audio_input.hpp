#pragma once
// Audio input: the hosts that know the machine's microphones, their devices, and input
// streams that hand interleaved samples to a callback. Every microphone feature (dictation,
// the microphone check, both recording paths, the device list) goes through this interface.
//
// default_host() picks the implementation at run time: libpulse (platform/linux/), or the
// synthetic backend when NUVRA_AUDIO_INPUT is "synthetic:<wav file>".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuvra::platform {

// Sample formats a device may describe. Streams deliver only F32, I16 or U16.
enum class SampleFormat {
    I8,
    I16,
    I24,
    I32,
    I64,
    U8,
    U16,
    U24,
    U32,
    U64,
    F32,
    F64,
    DsdU8,
    DsdU16,
    DsdU32,
};

// The lower-case type name ("i16", "f32", "dsdu8", …).
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample of the format (DSD formats count their container).
[[nodiscard]] std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels { 0 };
    std::uint32_t sample_rate_hz { 0 };
    SampleFormat sample_format { SampleFormat::F32 };

    friend bool operator==(StreamConfig const&, StreamConfig const&) = default;
};

struct ConfigRange {
    std::uint16_t channels { 0 };
    std::uint32_t min_sample_rate_hz { 0 };
    std::uint32_t max_sample_rate_hz { 0 };
    SampleFormat sample_format { SampleFormat::F32 };

    friend bool operator==(ConfigRange const&, ConfigRange const&) = default;
};

// A device identifier: "<host>:<native name>", printed by the device list and handed back
// unchanged by the page. Only a host parses its own identifiers.
class DeviceId {
public:
    DeviceId(std::string host, std::string native_name);

    [[nodiscard]] std::string const& host() const { return m_host; }
    [[nodiscard]] std::string const& native_name() const { return m_native_name; }
    [[nodiscard]] std::string text() const;

    friend bool operator==(DeviceId const&, DeviceId const&) = default;

private:
    std::string m_host;
    std::string m_native_name;
};

// Parses "<host>:<native name>" for the named host. The error is the parser's message
// (it follows "Selected input device id is invalid or stale: " in the callers' texts).
[[nodiscard]] std::expected<DeviceId, std::string> parse_device_id(std::string_view host_name, std::string_view text);

// One callback's samples, interleaved, in the format the stream was built for.
using InputSamples = std::variant<std::span<float const>, std::span<std::int16_t const>, std::span<std::uint16_t const>>;
// Called on the host's audio thread. It must not block, allocate or take locks.
using DataCallback = std::function<void(InputSamples samples)>;
// Called on the host's audio thread when the stream fails (device gone, server gone). At
// most once per stream; no data callback follows it.
using ErrorCallback = std::function<void(std::string const& message)>;

// The largest callback a device host delivers, in frames, whatever the device sends (the
// synthetic backend may be told to exceed it, to test consumers' limits). Dictation
// refuses callbacks above 8,192 frames and the recorder above 16,384.
inline constexpr std::uint32_t max_callback_frames = 4096;

struct StreamOptions {
    // Frames per callback the stream asks the server for; 0 lets the host choose (20 ms).
    // Never above max_callback_frames: larger reads are split anyway.
    std::uint32_t fragment_frames { 0 };
};

// Audio that the host lost before it reached the callback (server overruns, holes in the
// stream, which are delivered as silence so time keeps its length).
struct StreamLosses {
    std::uint64_t overruns { 0 };
    std::uint64_t lost_frames { 0 };
};

// A built input stream. Starts paused; play() starts the callbacks. Destroying it stops
// the device synchronously: once the destructor returns no callback runs any more. Never
// destroy it from its own callbacks.
class InputStream {
public:
    virtual ~InputStream() = default;
    InputStream(InputStream const&) = delete;
    InputStream& operator=(InputStream const&) = delete;

    [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
    // Readable from any thread while the stream lives.
    [[nodiscard]] virtual StreamLosses losses() const = 0;

protected:
    InputStream() = default;
};

// A snapshot of one input device, taken when the host enumerated it.
class InputDevice {
public:
    virtual ~InputDevice() = default;
    InputDevice(InputDevice const&) = delete;
    InputDevice& operator=(InputDevice const&) = delete;

    // The identifier's text ("pulse:alsa_input.…").
    [[nodiscard]] virtual std::expected<std::string, std::string> id() const = 0;
    [[nodiscard]] virtual std::string name() const = 0;
    [[nodiscard]] virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
    [[nodiscard]] virtual std::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const = 0;

    // Builds a paused stream. The format must be F32, I16 or U16 and supported by the
    // device; the callbacks receive samples of that format.
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
        StreamConfig const& config, DataCallback on_data, ErrorCallback on_error, StreamOptions options = {}) const = 0;

protected:
    InputDevice() = default;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    AudioHost(AudioHost const&) = delete;
    AudioHost& operator=(AudioHost const&) = delete;

    // The prefix of this host's device identifiers ("pulse", "synthetic").
    [[nodiscard]] virtual std::string_view name() const = 0;

    // Every device that can record, in the host's order. The error is the host's text.
    [[nodiscard]] virtual std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() = 0;
    // The system's default input device; none when there is none or it cannot be read.
    [[nodiscard]] virtual std::unique_ptr<InputDevice> default_input_device() = 0;

    [[nodiscard]] std::expected<DeviceId, std::string> parse_device_id(std::string_view text) const
    {
        return nuvra::platform::parse_device_id(name(), text);
    }
    // The enumerated device with this identifier; none when it is not (or no longer) there.
    [[nodiscard]] virtual std::unique_ptr<InputDevice> find(DeviceId const& id);

protected:
    AudioHost() = default;
};

// The host chosen by NUVRA_AUDIO_INPUT: unset, empty or "pulse" → libpulse;
// "synthetic:<wav file>" → the synthetic backend playing that file (pacing from
// NUVRA_AUDIO_INPUT_PACING, see synthetic_audio_input.hpp). A setting that cannot be used
// gives a host whose listing fails with the reason and that has no default device.
[[nodiscard]] std::unique_ptr<AudioHost> default_host();

}
