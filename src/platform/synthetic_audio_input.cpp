/*
 * Plays known clips through the audio input interfaces. One State is shared by the host, its
 * devices and its streams, so devices and streams go on working after the host is gone. A device
 * checks the wanted config against its clip and builds a stream; play() then starts a pacing
 * thread, or under manual pacing leaves delivery to pump(). Both routes meet in deliver(), which
 * moves through the clip and applies the end rule. Locks nest in one order, the State mutex and
 * then the stream's m_delivery, and callbacks run with m_delivery held.
 */
#include "platform/synthetic_audio_input.hpp"

#include "support/try.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace nuvra::platform {

namespace {

constexpr std::string_view host_name = "synthetic";

// What a device plays: a clip in memory, or a WAV file read as it plays.
class ClipSource {
public:
    // The three values are read before the clip is moved from: members are initialised in declared
    // order, and m_clip is declared after them. The file constructor needs the same order.
    explicit ClipSource(AudioClip clip)
        : m_config(clip.config)
        , m_frame_bytes(clip.frame_bytes())
        , m_frames(clip.frames())
        , m_clip(std::move(clip))
    {
    }
    explicit ClipSource(WavFile file)
        : m_config(file.layout().config)
        , m_frame_bytes(file.frame_bytes())
        , m_frames(file.frames())
        , m_file(std::move(file))
    {
    }

    StreamConfig const& config() const { return m_config; }
    std::size_t frame_bytes() const { return m_frame_bytes; }
    std::size_t frames() const { return m_frames; }
    // The whole clip when it is held in memory; null for a file.
    std::byte const* memory() const { return m_clip ? m_clip->data.data() : nullptr; }
    // Positions and counts are in frames: at 4 bytes per frame, position 100 starts at byte 400.
    // The caller keeps position + count within frames(), as deliver() does, and gives `out` room
    // for count * frame_bytes() bytes.
    std::expected<void, std::string> read(std::size_t position, std::size_t count, std::byte* out) const
    {
        if (m_clip) {
            std::copy_n(m_clip->data.data() + position * m_frame_bytes, count * m_frame_bytes, out);
            return {};
        }
        return m_file->read_frames(position, count, out);
    }

private:
    StreamConfig m_config;
    std::size_t m_frame_bytes;
    std::size_t m_frames;
    // Just one of these two is set, by whichever constructor ran; read() and memory() branch on
    // m_clip.
    std::optional<AudioClip> m_clip;
    std::optional<WavFile> m_file;
};

struct DeviceEntry {
    std::string native_name;
    std::string display_name;
    // Copying an entry into a device or stream shares the clip and keeps it alive after unplug()
    // erases the host's entry.
    std::shared_ptr<ClipSource const> clip;
    SyntheticDeviceFaults faults;
};

bool streamable(SampleFormat format)
{
    return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16;
}

// `samples` counts single values across the channels, not frames or bytes. The default branch
// stands for F32, which holds because build_input_stream() refuses what streamable() does not
// name.
InputSamples samples_view(SampleFormat format, std::byte const* data, std::size_t samples)
{
    switch (format) {
    case SampleFormat::I16: return std::span(reinterpret_cast<std::int16_t const*>(data), samples);
    case SampleFormat::U16: return std::span(reinterpret_cast<std::uint16_t const*>(data), samples);
    default: return std::span(reinterpret_cast<float const*>(data), samples);
    }
}

// Zero bytes are silence for signed and float samples, but unsigned 16-bit audio rests at its
// midpoint, 0x8000 (32768); zeros there would be the lowest level.
void fill_silence(SampleFormat format, std::byte* data, std::size_t bytes)
{
    if (format != SampleFormat::U16) {
        std::fill_n(data, bytes, std::byte { 0 });
        return;
    }
    auto* samples = reinterpret_cast<std::uint16_t*>(data);
    std::fill_n(samples, bytes / 2, std::uint16_t { 0x8000 });
}

class SyntheticStream;

}

// The mutex guards the members after it; `options` is const and read without it. It is not
// recursive, and pump(), unplug() and fail_streams() run callbacks while holding it, so a callback
// must not call a host method that locks it, nor build or destroy a stream.
class SyntheticHost::State {
public:
    State(std::vector<DeviceEntry> devices, SyntheticOptions options, std::optional<std::string> default_name)
        : options(options)
        , devices(std::move(devices))
        , default_name(std::move(default_name))
    {
    }

    SyntheticOptions const options;
    mutable std::mutex mutex;
    std::vector<DeviceEntry> devices;
    std::optional<std::string> default_name;
    std::optional<std::string> listing_error;
    // Not owned. A stream adds itself in its constructor and leaves in its destructor, both under
    // the mutex, so a pointer found here while locked is still valid.
    std::vector<SyntheticStream*> streams;
};

namespace {

// Owned by its caller's thread; the delivery state is shared with its pacing thread (or
// the pumping test) under m_delivery, which nothing else takes while the stream plays.
class SyntheticStream final : public InputStream {
public:
    SyntheticStream(std::shared_ptr<SyntheticHost::State> state, DeviceEntry device, std::uint32_t frames_per_callback, DataCallback on_data, ErrorCallback on_error)
        : m_state(std::move(state))
        , m_device(std::move(device))
        , m_format(m_device.clip->config().sample_format)
        , m_frame_bytes(m_device.clip->frame_bytes())
        , m_frames_per_callback(frames_per_callback)
        , m_on_data(std::move(on_data))
        , m_on_error(std::move(on_error))
    {
        // Room for one callback up front, so delivery need not allocate unless pump() asks for
        // more. 480 frames of 4 bytes take 1920 bytes.
        m_scratch.resize(std::size_t { m_frames_per_callback } * m_frame_bytes);
        std::lock_guard lock(m_state->mutex);
        m_state->streams.push_back(this);
    }

    // The order matters: leave the list so that host calls no longer reach the stream, set m_stop,
    // wake the thread, join it. The join waits for a callback in progress, so a stream must not be
    // destroyed from its own callback.
    ~SyntheticStream() override
    {
        {
            std::lock_guard lock(m_state->mutex);
            std::erase(m_state->streams, this);
        }
        {
            // m_stop changes under the mutex the waiter checks it with; otherwise the wake-up
            // could fall between its check and its sleep, and the join would hang.
            std::lock_guard lock(m_wait_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // An earlier error, such as an unplug() before the start, is returned here. A second call on a
    // playing stream succeeds and starts nothing more.
    std::expected<void, std::string> play() override
    {
        if (m_device.faults.play)
            return std::unexpected(*m_device.faults.play);
        {
            std::lock_guard lock(m_delivery);
            if (m_failure)
                return std::unexpected(*m_failure);
        }
        // The exchange lets one caller through to start the thread; assigning a second thread to a
        // joinable m_thread would terminate the process.
        if (m_playing.exchange(true))
            return {};
        if (m_state->options.pacing == Pacing::Manual)
            return {};
        try {
            m_thread = std::thread([this] { run(); });
        } catch (std::system_error const& error) {
            // Undone so that the stream does not count as playing and a later play() can try
            // again.
            m_playing = false;
            return std::unexpected(fmt::format("cannot start the synthetic stream thread: {}", error.what()));
        }
        return {};
    }

    StreamLosses losses() const override { return {}; }

    std::string const& native_name() const { return m_device.native_name; }
    // Not cleared at the clip's end: a stalled or failed stream still counts as playing until it
    // is destroyed.
    bool playing() const { return m_playing.load(); }

    struct Delivery {
        bool called { false }; // the data callback ran
        bool more { false };   // the stream goes on delivering
    };

    // One callback of `frames` (shorter when a stalling or failing clip ends in it).
    Delivery deliver(std::size_t frames)
    {
        // Held through the callback too, so a fail() from another thread waits for it and no data
        // can follow the error.
        std::lock_guard lock(m_delivery);
        if (m_failure || m_stalled)
            return {};
        ClipSource const& clip = *m_device.clip;
        std::size_t const total = clip.frames();
        // The whole callback lies inside the clip. Ending exactly on the last frame still answers
        // `more`; the end rule is applied by the next call.
        if (m_position + frames <= total) {
            auto const* data = frames_at(m_position, frames, 0);
            if (!data)
                return {};
            call(data, frames);
            m_position += frames;
            return { true, true };
        }

        std::size_t const remaining = total - m_position;
        ClipEnd const at_end = m_state->options.at_end;
        if (at_end == ClipEnd::Stall || at_end == ClipEnd::Fail) {
            // With 10 frames, position 8 and a request for 5, a short callback of 2 goes out. At
            // position 10 nothing is sent and `called` stays false.
            if (remaining > 0) {
                auto const* data = frames_at(m_position, remaining, 0);
                if (!data)
                    return {};
                call(data, remaining);
            }
            m_position = total;
            if (at_end == ClipEnd::Stall)
                m_stalled = true;
            else
                fail_locked("synthetic clip ended");
            return { remaining > 0, false };
        }

        // Grown before the loop, so frames_at() finds the buffer large enough and does not move it
        // while `out` points into it.
        if (m_scratch.size() < frames * m_frame_bytes)
            m_scratch.resize(frames * m_frame_bytes);
        std::size_t filled = 0;
        // With 10 frames, position 8 and a request for 5, the first turn takes 2 frames. Silence
        // then adds 3 silent ones; Loop goes back to 0, takes 3 and leaves the position at 3. A
        // clip shorter than the request loops several times.
        while (filled < frames) {
            std::size_t const left = total - m_position;
            // An empty clip is silent even under Loop, since going back to frame 0 would find
            // nothing and spin forever.
            if (left == 0 && (at_end == ClipEnd::Silence || total == 0)) {
                fill_silence(m_format, m_scratch.data() + filled * m_frame_bytes, (frames - filled) * m_frame_bytes);
                break;
            }
            if (left == 0) {
                m_position = 0;
                continue;
            }
            std::size_t const take = std::min(left, frames - filled);
            std::byte* const out = m_scratch.data() + filled * m_frame_bytes;
            auto const* data = frames_at(m_position, take, filled);
            if (!data)
                return {};
            // A file's frames were read straight into `out`; those of a memory clip still have to
            // be copied.
            if (data != out)
                std::copy_n(data, take * m_frame_bytes, out);
            m_position += take;
            filled += take;
        }
        call(m_scratch.data(), frames);
        return { true, true };
    }

    // Reports a stream error once; no data follows it.
    bool fail(std::string const& message)
    {
        std::lock_guard lock(m_delivery);
        return fail_locked(message);
    }

private:
    // Needs m_delivery held, which is why deliver() and frames_at() call it and not fail(), whose
    // lock they would block on. The first message stays; later ones return false unreported.
    bool fail_locked(std::string const& message)
    {
        if (m_failure)
            return false;
        m_failure = message;
        if (m_on_error)
            m_on_error(message);
        return true;
    }

    // `count` frames from `position`: in the clip's memory, or read from its file into the
    // scratch buffer at frame `scratch_at`. A failed read ends the stream with its error.
    std::byte const* frames_at(std::size_t position, std::size_t count, std::size_t scratch_at)
    {
        ClipSource const& clip = *m_device.clip;
        if (auto const* memory = clip.memory())
            return memory + position * m_frame_bytes;
        if (m_scratch.size() < (scratch_at + count) * m_frame_bytes)
            m_scratch.resize((scratch_at + count) * m_frame_bytes);
        std::byte* const out = m_scratch.data() + scratch_at * m_frame_bytes;
        if (auto read = clip.read(position, count, out); !read) {
            fail_locked(read.error());
            return nullptr;
        }
        return out;
    }

    // Runs under m_delivery. The view's length is frames times channels: 480 stereo frames are 960
    // samples.
    void call(std::byte const* data, std::size_t frames)
    {
        if (frames > 0 && m_on_data)
            m_on_data(samples_view(m_format, data, frames * m_device.clip->config().channels));
    }

    // Delivers outside m_wait_mutex, so the destructor can set m_stop while a callback runs.
    void run()
    {
        // Linux takes at most 15 characters here, which this name uses up.
        pthread_setname_np(pthread_self(), "synthetic-audio");
        using Clock = std::chrono::steady_clock;
        auto const start = Clock::now();
        // Clip frames per second of wall time: 16000 Hz at speed 4 gives 64000, so 640 frames fall
        // due every 10 ms.
        double const rate = static_cast<double>(m_device.clip->config().sample_rate_hz) * m_state->options.speed;
        bool const paced = m_state->options.pacing == Pacing::RealTime;
        std::uint64_t delivered = 0;
        for (;;) {
            {
                std::unique_lock lock(m_wait_mutex);
                if (paced) {
                    // Counted from the start and not from the last callback, so late wake-ups do
                    // not add up. At a rate of 48000, 960 delivered frames put the next one at
                    // start + 20 ms. The first is due at once, and a late thread delivers without
                    // waiting until it has caught up.
                    auto const due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(delivered) / rate));
                    m_wake.wait_until(lock, due, [this] { return m_stop; });
                }
                // Unpaced streams do not wait, so this check between callbacks is what lets them
                // stop.
                if (m_stop)
                    return;
            }
            if (!deliver(m_frames_per_callback).more)
                break;
            delivered += m_frames_per_callback;
        }
        // After the end the thread sleeps until the destructor sets m_stop; a stop set before this
        // point is seen at once.
        std::unique_lock lock(m_wait_mutex);
        m_wake.wait(lock, [this] { return m_stop; });
    }

    std::shared_ptr<SyntheticHost::State> m_state;
    DeviceEntry const m_device;
    SampleFormat const m_format;
    std::size_t const m_frame_bytes;
    std::uint32_t const m_frames_per_callback;
    DataCallback const m_on_data;
    ErrorCallback const m_on_error;

    // Guards the position, the failure, the stall flag and the scratch buffer.
    std::mutex m_delivery;
    std::size_t m_position { 0 };
    std::optional<std::string> m_failure;
    bool m_stalled { false };
    std::vector<std::byte> m_scratch;

    std::atomic<bool> m_playing { false };
    // Guards m_stop alone. It is apart from m_delivery so that setting the flag does not wait
    // behind a running callback.
    std::mutex m_wait_mutex;
    std::condition_variable m_wake;
    bool m_stop { false };
    std::thread m_thread;
};

// Works on its own copy of the entry, so a device handed out before unplug() still answers. The
// methods that can fail look for their injected fault first.
class SyntheticInputDevice final : public InputDevice {
public:
    SyntheticInputDevice(std::shared_ptr<SyntheticHost::State> state, DeviceEntry device)
        : m_state(std::move(state))
        , m_device(std::move(device))
    {
    }

    std::expected<std::string, std::string> id() const override
    {
        if (m_device.faults.id)
            return std::unexpected(*m_device.faults.id);
        return DeviceId(std::string(host_name), m_device.native_name).text();
    }

    std::string name() const override { return m_device.display_name; }

    std::expected<StreamConfig, std::string> default_input_config() const override
    {
        if (m_device.faults.default_config)
            return std::unexpected(*m_device.faults.default_config);
        return m_device.clip->config();
    }

    std::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const override
    {
        if (m_device.faults.supported_configs)
            return std::unexpected(*m_device.faults.supported_configs);
        auto const& config = m_device.clip->config();
        return std::vector { ConfigRange { config.channels, config.sample_rate_hz, config.sample_rate_hz, config.sample_format } };
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
        StreamConfig const& config, DataCallback on_data, ErrorCallback on_error, StreamOptions options) const override
    {
        if (m_device.faults.build)
            return std::unexpected(*m_device.faults.build);
        auto const& clip = m_device.clip->config();
        if (!streamable(config.sample_format))
            return std::unexpected(fmt::format("sample format {} cannot be streamed", sample_format_name(config.sample_format)));
        // Nothing here resamples or converts, so the request must equal the clip's config in full.
        if (config != clip)
            return std::unexpected(fmt::format("synthetic device {} plays only {} Hz, {} channel(s), {}", m_device.native_name, clip.sample_rate_hz, clip.channels, sample_format_name(clip.sample_format)));
        // The first non-zero value wins: host option, fragment size, then 10 ms of the clip. 44100
        // Hz gives 441 frames; the max keeps a rate under 100 Hz from giving 0, with which
        // delivery would not advance.
        std::uint32_t frames = m_state->options.frames_per_callback;
        if (frames == 0)
            frames = options.fragment_frames;
        if (frames == 0)
            frames = std::max<std::uint32_t>(1, clip.sample_rate_hz / 100);
        return std::make_unique<SyntheticStream>(m_state, m_device, frames, std::move(on_data), std::move(on_error));
    }

private:
    std::shared_ptr<SyntheticHost::State> m_state;
    DeviceEntry m_device;
};

}

std::expected<SyntheticOptions, std::string> synthetic_options_from_text(std::string_view text)
{
    SyntheticOptions options;
    if (text.empty() || text == "realtime")
        return options;
    if (text == "unpaced") {
        options.pacing = Pacing::Unpaced;
        return options;
    }
    if (text == "manual") {
        options.pacing = Pacing::Manual;
        return options;
    }
    if (text.size() >= 2 && text.back() == 'x') {
        double speed = 0;
        auto const digits = text.substr(0, text.size() - 1);
        auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), speed);
        // The whole text before the `x` must be a number above 0 and at most 1000: `2.5x` passes,
        // `0x`, `4 x` and `1001x` do not. NaN fails the comparison as well.
        if (error == std::errc() && end == digits.data() + digits.size() && speed > 0 && speed <= 1000) {
            options.speed = speed;
            return options;
        }
    }
    return std::unexpected(fmt::format("unknown pacing `{}` (expected realtime, unpaced, manual or a factor such as 4x)", text));
}

std::expected<ClipEnd, std::string> clip_end_from_text(std::string_view text)
{
    if (text.empty() || text == "silence")
        return ClipEnd::Silence;
    if (text == "loop")
        return ClipEnd::Loop;
    if (text == "stall")
        return ClipEnd::Stall;
    if (text == "fail")
        return ClipEnd::Fail;
    return std::unexpected(fmt::format("unknown clip end `{}` (expected silence, loop, stall or fail)", text));
}

SyntheticHost::SyntheticHost(std::vector<SyntheticDevice> devices, SyntheticOptions options, std::optional<std::size_t> default_index)
{
    std::vector<DeviceEntry> entries;
    std::optional<std::string> default_name;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Copied before the name is moved into the entry below. An index past the list, as 0 is
        // with no devices, leaves no default.
        if (default_index == i)
            default_name = devices[i].native_name;
        entries.push_back(DeviceEntry {
            .native_name = std::move(devices[i].native_name),
            .display_name = std::move(devices[i].display_name),
            .clip = std::make_shared<ClipSource const>(std::move(devices[i].clip)),
            .faults = std::move(devices[i].faults),
        });
    }
    m_state = std::make_shared<State>(std::move(entries), options, std::move(default_name));
}

SyntheticHost::~SyntheticHost() = default;

std::expected<std::unique_ptr<SyntheticHost>, std::string> SyntheticHost::from_wav(std::filesystem::path const& path, SyntheticOptions options)
{
    auto file = NUVRA_TRY_VALUE(WavFile::open(path));
    std::string file_name = path.filename().string();
    std::vector<DeviceEntry> entries;
    entries.push_back(DeviceEntry {
        .native_name = file_name,
        .display_name = fmt::format("Synthetic input ({})", file_name),
        .clip = std::make_shared<ClipSource const>(std::move(file)),
        .faults = {},
    });
    return std::unique_ptr<SyntheticHost>(new SyntheticHost(std::make_shared<State>(std::move(entries), options, file_name)));
}

SyntheticHost::SyntheticHost(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> SyntheticHost::input_devices()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->listing_error)
        return std::unexpected(*m_state->listing_error);
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (auto const& entry : m_state->devices)
        devices.push_back(std::make_unique<SyntheticInputDevice>(m_state, entry));
    return devices;
}

// Null when there is no default, as after unplug() removed it. A listing error does not affect
// this path.
std::unique_ptr<InputDevice> SyntheticHost::default_input_device()
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->default_name)
        return nullptr;
    for (auto const& entry : m_state->devices) {
        if (entry.native_name == *m_state->default_name)
            return std::make_unique<SyntheticInputDevice>(m_state, entry);
    }
    return nullptr;
}

void SyntheticHost::set_listing_error(std::optional<std::string> error)
{
    std::lock_guard lock(m_state->mutex);
    m_state->listing_error = std::move(error);
}

// Entries of that name go, and its streams fail whether or not they are playing, so a later play()
// returns the message.
void SyntheticHost::unplug(std::string_view native_name)
{
    std::lock_guard lock(m_state->mutex);
    std::erase_if(m_state->devices, [&](DeviceEntry const& entry) { return entry.native_name == native_name; });
    if (m_state->default_name == native_name)
        m_state->default_name.reset();
    std::string const message = fmt::format("synthetic device {} was unplugged", native_name);
    for (auto* stream : m_state->streams) {
        if (stream->native_name() == native_name)
            stream->fail(message);
    }
}

// A stream that has stalled, failed or has nothing left to send is tried but not counted.
// Callbacks run in the order the streams were built.
std::size_t SyntheticHost::pump(std::size_t frames)
{
    std::lock_guard lock(m_state->mutex);
    std::size_t called = 0;
    for (auto* stream : m_state->streams) {
        if (stream->playing() && stream->deliver(frames).called)
            ++called;
    }
    return called;
}

// A stream that had already failed is not counted, since fail() reports once.
std::size_t SyntheticHost::fail_streams(std::string const& message)
{
    std::lock_guard lock(m_state->mutex);
    std::size_t failed = 0;
    for (auto* stream : m_state->streams) {
        if (stream->playing() && stream->fail(message))
            ++failed;
    }
    return failed;
}

std::size_t SyntheticHost::live_streams() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->streams.size();
}

std::size_t SyntheticHost::playing_streams() const
{
    std::lock_guard lock(m_state->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(m_state->streams, [](SyntheticStream const* stream) { return stream->playing(); }));
}

}
