/*
 * Lists a PulseAudio server's recording sources and opens record streams on them, making
 * libpulse's asynchronous API blocking by waiting on a threaded main loop. A listing uses a
 * connection that lasts for one query, while a stream owns its connection until it is destroyed.
 * Opening connects the context, then the stream in a corked state, and play() uncorks it. From
 * then on the loop's thread pulls fragments, cuts them through the splitter and calls the client.
 * The loop's lock guards the state that thread shares with the owner, apart from two atomic loss
 * counters.
 */
#include "platform/linux/pulse_audio_input.hpp"

#include "platform/linux/fragment_splitter.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace nuvra::platform::linux {

namespace {

constexpr std::string_view host_name = "pulse";
constexpr char const* client_name = "Nuvra";

// Rates PulseAudio accepts for a stream; it resamples to the source's own rate.
constexpr std::uint32_t min_rate_hz = 1;
constexpr std::uint32_t max_rate_hz = PA_RATE_MAX;

// Text of the context's last error. Once the loop's thread runs, call this with the lock held,
// because that thread updates the error too.
std::string context_error(pa_context* context)
{
    return pa_strerror(pa_context_errno(context));
}

// Holding the main loop's lock: callbacks of this connection are not running meanwhile.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop)
        : m_loop(loop)
    {
        pa_threaded_mainloop_lock(m_loop);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(LoopLock const&) = delete;
    LoopLock& operator=(LoopLock const&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// A threaded main loop with one ready context. Its owner's thread only; callbacks run on
// the loop's thread with the loop's lock held.
class Connection {
public:
    // The context is connected before the loop's thread starts, so these first calls need no lock.
    // An early return destroys the half-built connection, whose destructor copes with a null
    // context or a thread that never started.
    static std::expected<std::unique_ptr<Connection>, std::string> open(std::chrono::milliseconds timeout)
    {
        auto connection = std::unique_ptr<Connection>(new Connection(timeout));
        connection->m_loop = pa_threaded_mainloop_new();
        if (!connection->m_loop)
            return std::unexpected("cannot create the PulseAudio main loop");
        connection->m_context = pa_context_new(pa_threaded_mainloop_get_api(connection->m_loop), client_name);
        if (!connection->m_context)
            return std::unexpected("cannot create the PulseAudio context");
        pa_context_set_state_callback(connection->m_context, &Connection::on_state, connection.get());
        if (pa_context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(context_error(connection->m_context));
        if (pa_threaded_mainloop_start(connection->m_loop) < 0)
            return std::unexpected("cannot start the PulseAudio main loop thread");
        connection->m_running = true;

        // Declared after the connection so that it unlocks first on return: the destructor takes
        // the lock itself and then joins the thread, which would hang if this lock were still
        // held. The state may already have changed by now, which is fine because wait_until tests
        // the condition before sleeping.
        LoopLock lock(connection->m_loop);
        bool const settled = connection->wait_until([&] {
            auto const state = pa_context_get_state(connection->m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        auto const state = pa_context_get_state(connection->m_context);
        if (state == PA_CONTEXT_READY)
            return connection;
        if (!settled)
            return std::unexpected("timed out connecting to the audio server");
        return std::unexpected(context_error(connection->m_context));
    }

    ~Connection()
    {
        if (m_context) {
            if (m_running) {
                assert(!pa_threaded_mainloop_in_thread(m_loop) && "a stream must not be destroyed from its own callbacks");
                LoopLock lock(m_loop);
                // The callback goes first, because disconnecting changes the state and would call
                // on_state again in the middle of teardown.
                pa_context_set_state_callback(m_context, nullptr, nullptr);
                pa_context_disconnect(m_context);
                pa_context_unref(m_context);
            } else {
                pa_context_set_state_callback(m_context, nullptr, nullptr);
                pa_context_disconnect(m_context);
                pa_context_unref(m_context);
            }
        }
        // Stopping joins the loop's thread, which needs the lock to finish, so it happens after
        // the block above has released it. The context must be gone before the loop it was created
        // on is freed.
        if (m_loop) {
            if (m_running)
                pa_threaded_mainloop_stop(m_loop);
            pa_threaded_mainloop_free(m_loop);
        }
    }

    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }

    // Waits, with the loop's lock held, until done() or the time-out; says whether done().
    // Every state change of the context or its streams wakes the wait.
    template<typename Done>
    bool wait_until(Done&& done)
    {
        // Lives on this stack frame, so the timer pointing at it has to be freed before the
        // function returns.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang { false };
        } alarm { m_loop };
        // Each call starts a fresh allowance: with a time-out of 3 s, usec is 3,000,000, and
        // query_sources, which waits up to three times, can take about 9 s in all.
        auto const usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(m_timeout).count());
        pa_time_event* event = pa_context_rttime_new(
            m_context, pa_rtclock_now() + usec,
            [](pa_mainloop_api*, pa_time_event*, timeval const*, void* userdata) {
                auto* alarm = static_cast<Alarm*>(userdata);
                alarm->rang = true;
                pa_threaded_mainloop_signal(alarm->loop, 0);
            },
            &alarm);
        // Waiting releases the lock so the loop's thread can run callbacks, and takes it back
        // before returning. A signal on this loop wakes it whatever the cause, hence the repeated
        // test.
        while (!done() && !alarm.rang)
            pa_threaded_mainloop_wait(m_loop);
        if (event)
            pa_threaded_mainloop_get_api(m_loop)->time_free(event);
        // Tested once more, so a condition that came true together with the alarm still counts as
        // met.
        return done();
    }

    // Waits for an operation to finish (or the context to fail); with the lock held.
    bool finish(pa_operation* operation)
    {
        // A null operation means the request could not be started. Otherwise this function takes
        // over the caller's reference and drops it below.
        if (!operation)
            return false;
        // The request's own callback must signal the loop, because finishing an operation does not
        // by itself wake this wait.
        bool const done = wait_until([&] {
            return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
        });
        bool const ok = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
        // After a time-out the callback could still arrive later and write to the caller's local
        // variables; cancelling prevents that.
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return ok;
    }

    // Hooks a stream's owner into the context's state changes (server gone).
    void set_state_listener(void (*listener)(void*), void* userdata)
    {
        // Call with the loop's lock held: on_state reads both fields on the loop's thread and must
        // not see one without the other.
        m_listener = listener;
        m_listener_data = userdata;
    }

private:
    explicit Connection(std::chrono::milliseconds timeout)
        : m_timeout(timeout)
    {
    }

    static void on_state(pa_context*, void* userdata)
    {
        auto* self = static_cast<Connection*>(userdata);
        // The listener runs before the signal, so a failure it records is already there when the
        // waiting thread wakes.
        if (self->m_listener)
            self->m_listener(self->m_listener_data);
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    std::chrono::milliseconds m_timeout;
    pa_threaded_mainloop* m_loop { nullptr };
    pa_context* m_context { nullptr };
    bool m_running { false };
    void (*m_listener)(void*) { nullptr };
    void* m_listener_data { nullptr };
};

struct SourceInfo {
    std::string name;
    std::string description;
    pa_sample_spec spec {};
};

struct Listing {
    std::vector<SourceInfo> sources;
    std::optional<std::string> default_source;
};

// One short-lived connection: the sources that can record (no monitors), and the server's
// default source name.
std::expected<Listing, std::string> query_sources(std::chrono::milliseconds timeout)
{
    auto connection = NUVRA_TRY_VALUE(Connection::open(timeout));
    auto& c = *connection;

    struct Collect {
        pa_threaded_mainloop* loop;
        Listing listing;
        std::optional<std::string> error;
    } collect { c.loop(), {}, std::nullopt };

    LoopLock lock(c.loop());
    bool const got_server = c.finish(pa_context_get_server_info(
        c.context(),
        [](pa_context*, pa_server_info const* info, void* userdata) {
            auto* collect = static_cast<Collect*>(userdata);
            if (info && info->default_source_name)
                collect->listing.default_source = info->default_source_name;
            pa_threaded_mainloop_signal(collect->loop, 0);
        },
        &collect));
    if (!got_server)
        return std::unexpected(fmt::format("cannot read the audio server's information: {}", context_error(c.context())));

    bool const listed = c.finish(pa_context_get_source_info_list(
        c.context(),
        [](pa_context* context, pa_source_info const* info, int eol, void* userdata) {
            auto* collect = static_cast<Collect*>(userdata);
            // eol is 0 for an entry, positive after the last one and negative on failure. The
            // error text is taken here, while it still belongs to this request.
            if (eol < 0)
                collect->error = context_error(context);
            if (eol != 0 || !info) {
                pa_threaded_mainloop_signal(collect->loop, 0);
                return;
            }
            if (info->monitor_of_sink != PA_INVALID_INDEX)
                return;
            collect->listing.sources.push_back(SourceInfo {
                .name = info->name ? info->name : "",
                .description = info->description ? info->description : "",
                .spec = info->sample_spec,
            });
        },
        &collect));
    // Checked before listed, since a failed listing still runs its callback and may end as a
    // completed operation.
    if (collect.error)
        return std::unexpected(*collect.error);
    if (!listed)
        return std::unexpected(fmt::format("cannot list the audio server's sources: {}", context_error(c.context())));
    return std::move(collect.listing);
}

pa_sample_format_t pulse_format(SampleFormat format)
{
    // Everything but I16 maps to float, so other formats must be refused beforehand, as
    // build_input_stream does.
    return format == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
}

// One record stream on its own connection. Owned by the thread that built it; the
// callbacks run on the stream's loop thread.
class PulseInputStream final : public InputStream {
public:
    static std::expected<std::unique_ptr<PulseInputStream>, std::string> open(
        std::string const& source, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error, StreamOptions options, std::chrono::milliseconds timeout)
    {
        auto connection = NUVRA_TRY_VALUE(Connection::open(timeout));
        // The object is built before connecting because libpulse gets its address as userdata. If
        // connect fails, the destructor undoes whatever was set up.
        auto stream = std::unique_ptr<PulseInputStream>(new PulseInputStream(std::move(connection), config, std::move(on_data), std::move(on_error)));
        NUVRA_TRY(stream->connect(source, options));
        return stream;
    }

    ~PulseInputStream() override
    {
        {
            // Scoped so that the lock is released before the reset below joins the loop's thread,
            // which may be waiting for it.
            LoopLock lock(m_connection->loop());
            // Detaching everything first keeps the disconnect from being reported to the client as
            // a failure.
            m_closing = true;
            m_connection->set_state_listener(nullptr, nullptr);
            if (m_stream) {
                pa_stream_set_read_callback(m_stream, nullptr, nullptr);
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
                pa_stream_disconnect(m_stream);
                pa_stream_unref(m_stream);
                m_stream = nullptr;
            }
        }
        // Done by hand because m_connection is declared first and would otherwise be destroyed
        // last, after the splitter and client callbacks that a running callback still uses.
        m_connection.reset(); // joins the loop's thread: no callback runs after this
    }

    // Uncorks the stream and blocks until the server confirms. It must not be called from a stream
    // callback, which runs on the loop's thread and could not wait for itself.
    std::expected<void, std::string> play() override
    {
        LoopLock lock(m_connection->loop());
        if (m_failure)
            return std::unexpected(*m_failure);
        // An operation can complete and yet report that the server refused it, so the outcome is
        // kept apart from finish()'s answer.
        struct Result {
            pa_threaded_mainloop* loop;
            bool success { false };
        } result { m_connection->loop() };
        bool const done = m_connection->finish(pa_stream_cork(
            m_stream, 0,
            [](pa_stream*, int success, void* userdata) {
                auto* result = static_cast<Result*>(userdata);
                result->success = success != 0;
                pa_threaded_mainloop_signal(result->loop, 0);
            },
            &result));
        if (!done || !result.success)
            return std::unexpected(m_failure.value_or(context_error(m_connection->context())));
        return {};
    }

    StreamLosses losses() const override
    {
        // Read without the lock, so the two numbers may be from slightly different moments. A hole
        // raises both, while an overflow notice raises only the first.
        return { m_overruns.load(std::memory_order_relaxed), m_lost_frames.load(std::memory_order_relaxed) };
    }

private:
    PulseInputStream(std::unique_ptr<Connection> connection, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error)
        : m_connection(std::move(connection))
        , m_config(config)
        , m_frame_bytes(sample_format_bytes(config.sample_format) * config.channels)
        , m_on_data(std::move(on_data))
        , m_on_error(std::move(on_error))
        , m_splitter(m_frame_bytes, max_callback_frames)
    {
    }

    std::expected<void, std::string> connect(std::string const& source, StreamOptions options)
    {
        LoopLock lock(m_connection->loop());
        pa_sample_spec const spec { pulse_format(m_config.sample_format), m_config.sample_rate_hz, static_cast<std::uint8_t>(m_config.channels) };
        m_stream = pa_stream_new(m_connection->context(), "Microphone", &spec, nullptr);
        if (!m_stream)
            return std::unexpected(context_error(m_connection->context()));
        // Callbacks are in place before connecting so that no state change is missed. A failure
        // during opening can therefore reach the client's error callback before the opening call
        // has returned, and is returned as an error too.
        pa_stream_set_state_callback(m_stream, &PulseInputStream::on_stream_state, this);
        pa_stream_set_read_callback(m_stream, &PulseInputStream::on_read, this);
        pa_stream_set_overflow_callback(m_stream, &PulseInputStream::on_overflow, this);
        m_connection->set_state_listener(&PulseInputStream::on_context_state, this);

        // The server's default fragment is about two seconds: far more than a callback may
        // carry, so the fragment is always asked for.
        std::uint32_t frames = options.fragment_frames != 0 ? options.fragment_frames : m_config.sample_rate_hz / 50;
        // With no size asked for, the fragment is a fiftieth of a second: 48000 / 50 = 960 frames,
        // or 7680 bytes in stereo float, if the upper bound allows it. Rates under 50 Hz divide to
        // 0, which the lower bound raises to 1.
        frames = std::clamp<std::uint32_t>(frames, 1, max_callback_frames);
        pa_buffer_attr attr {};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(frames * m_frame_bytes);
        auto const flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(m_stream, source.c_str(), &attr, flags) < 0)
            return std::unexpected(context_error(m_connection->context()));
        bool const settled = m_connection->wait_until([&] {
            auto const state = pa_stream_get_state(m_stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (pa_stream_get_state(m_stream) == PA_STREAM_READY)
            return {};
        if (!settled)
            return std::unexpected("timed out opening the input stream");
        return std::unexpected(m_failure.value_or(context_error(m_connection->context())));
    }

    void fail(std::string message)
    {
        // Only the first failure is reported: a lost connection can show up through both the
        // context and the stream.
        if (m_closing || m_failure)
            return;
        m_failure = std::move(message);
        // Runs on the loop's thread with the lock held, so the client must not destroy the stream
        // from here.
        if (m_on_error)
            m_on_error(*m_failure);
    }

    static void on_stream_state(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<PulseInputStream*>(userdata);
        auto const state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED)
            self->fail(context_error(self->m_connection->context()));
        else if (state == PA_STREAM_TERMINATED)
            self->fail("the audio server closed the input stream");
        pa_threaded_mainloop_signal(self->m_connection->loop(), 0);
    }

    static void on_context_state(void* userdata)
    {
        auto* self = static_cast<PulseInputStream*>(userdata);
        auto const state = pa_context_get_state(self->m_connection->context());
        if (!PA_CONTEXT_IS_GOOD(state))
            self->fail(state == PA_CONTEXT_FAILED ? context_error(self->m_connection->context()) : "the audio server connection ended");
    }

    static void on_overflow(pa_stream*, void* userdata)
    {
        static_cast<PulseInputStream*>(userdata)->m_overruns.fetch_add(1, std::memory_order_relaxed);
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata)
    {
        auto* self = static_cast<PulseInputStream*>(userdata);
        // One notification may cover several fragments, so the loop drains until peek finds
        // nothing; an empty peek must not be dropped.
        for (;;) {
            void const* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            if (!self->m_failure) {
                // Null data with a non-zero length is a hole. Its length still goes to the
                // splitter to keep the timing: 7680 missing bytes at 8 per frame count as 960 lost
                // frames.
                if (!data) {
                    self->m_overruns.fetch_add(1, std::memory_order_relaxed);
                    self->m_lost_frames.fetch_add(bytes / self->m_frame_bytes, std::memory_order_relaxed);
                }
                self->consume(static_cast<std::byte const*>(data), bytes);
            }
            // Gives up the memory that data points to, so consume has to be finished with it.
            pa_stream_drop(stream);
        }
    }

    void consume(std::byte const* data, std::size_t bytes)
    {
        // The splitter counts in frames, the client's span in samples: 480 stereo frames become a
        // span of 960 interleaved samples.
        m_splitter.push(data, bytes, [this](std::byte const* frames, std::size_t count) {
            if (!m_on_data)
                return;
            std::size_t const samples = count * m_config.channels;
            if (m_config.sample_format == SampleFormat::I16)
                m_on_data(std::span(reinterpret_cast<std::int16_t const*>(frames), samples));
            else
                m_on_data(std::span(reinterpret_cast<float const*>(frames), samples));
        });
    }

    std::unique_ptr<Connection> m_connection;
    StreamConfig const m_config;
    // Bytes for one sample of every channel: stereo float gives 4 * 2 = 8. Declared before
    // m_splitter, whose constructor argument reads it.
    std::size_t const m_frame_bytes;
    DataCallback const m_on_data;
    ErrorCallback const m_on_error;
    pa_stream* m_stream { nullptr };

    // Touched under the loop's lock only (its thread, or the owner holding the lock).
    bool m_closing { false };
    std::optional<std::string> m_failure;
    FragmentSplitter m_splitter;

    std::atomic<std::uint64_t> m_overruns { 0 };
    std::atomic<std::uint64_t> m_lost_frames { 0 };
};

// A snapshot of one source. Nothing here talks to the server until a stream is built, so the
// source may have vanished by then.
class PulseInputDevice final : public InputDevice {
public:
    PulseInputDevice(SourceInfo source, std::chrono::milliseconds timeout)
        : m_source(std::move(source))
        , m_timeout(timeout)
    {
    }

    std::expected<std::string, std::string> id() const override { return DeviceId(std::string(host_name), m_source.name).text(); }

    std::string name() const override { return m_source.description.empty() ? m_source.name : m_source.description; }

    // The source's own rate and channels, in float: the server converts from its format.
    std::expected<StreamConfig, std::string> default_input_config() const override
    {
        if (!pa_sample_spec_valid(&m_source.spec))
            return std::unexpected(fmt::format("source {} reports an invalid sample format", m_source.name));
        return StreamConfig { m_source.spec.channels, m_source.spec.rate, SampleFormat::F32 };
    }

    std::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const override
    {
        // Mono is offered for each source because the server can mix down. A stereo source gives 2
        // channel counts * 2 formats = 4 ranges, a mono one 2.
        std::vector<std::uint16_t> channel_counts { 1 };
        if (m_source.spec.channels > 1)
            channel_counts.push_back(m_source.spec.channels);
        std::vector<ConfigRange> ranges;
        for (auto channels : channel_counts) {
            for (auto format : { SampleFormat::F32, SampleFormat::I16 })
                ranges.push_back(ConfigRange { channels, min_rate_hz, max_rate_hz, format });
        }
        return ranges;
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
        StreamConfig const& config, DataCallback on_data, ErrorCallback on_error, StreamOptions options) const override
    {
        if (config.sample_format != SampleFormat::F32 && config.sample_format != SampleFormat::I16)
            return std::unexpected(fmt::format("PulseAudio streams deliver f32 or i16 samples, not {}", sample_format_name(config.sample_format)));
        // Checked before any connection is made. Zero channels would make the frame size 0, by
        // which on_read divides.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX)
            return std::unexpected(fmt::format("unsupported channel count {}", config.channels));
        if (config.sample_rate_hz < min_rate_hz || config.sample_rate_hz > max_rate_hz)
            return std::unexpected(fmt::format("unsupported sample rate {} Hz", config.sample_rate_hz));
        auto stream = NUVRA_TRY_VALUE(PulseInputStream::open(m_source.name, config, std::move(on_data), std::move(on_error), options, m_timeout));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    SourceInfo m_source;
    std::chrono::milliseconds m_timeout;
};

}

PulseHost::PulseHost(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> PulseHost::input_devices()
{
    auto listing = NUVRA_TRY_VALUE(query_sources(m_timeout));
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (auto& source : listing.sources)
        devices.push_back(std::make_unique<PulseInputDevice>(std::move(source), m_timeout));
    return devices;
}

std::unique_ptr<InputDevice> PulseHost::default_input_device()
{
    auto listing = query_sources(m_timeout);
    // Callers cannot tell a failed query from a missing default: both give null.
    if (!listing || !listing->default_source)
        return nullptr;
    // A default that names a monitor (no real source left) is no default.
    for (auto& source : listing->sources) {
        if (source.name == *listing->default_source)
            return std::make_unique<PulseInputDevice>(std::move(source), m_timeout);
    }
    return nullptr;
}

}
