#include "host/gtk/webview_host.hpp"

#include "host/channel_backlog.hpp"

#include "host/gtk/gobject_ptr.hpp"
#include "host/gtk/injected_script.hpp"
#include "host/gtk/page_downloads.hpp"
#include "host/gtk/test_service_trust.hpp"
#include "support/app_data_dir.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <mutex>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

namespace nuvra::host::gtk {

namespace {

auto logger() { return support::log::get("nuvra::host::gtk"); }

constexpr gsize kMaxCallBody = 64 * 1024 * 1024;
constexpr std::string_view kIpcPrefix = "/__nuvra/ipc/";
constexpr std::string_view kChannelPathPrefix = "/__nuvra/channel/";
// A large call body comes ahead of its call in slices, each a request of its own
// (POST <prefix><body id>), so that other calls go between them: WebKit hands one request's
// body over in one piece, and everything behind it on the way waits (about a second for
// 25 MiB). The call then names the body in X-Nuvra-Body instead of carrying it.
constexpr std::string_view kBodySlicePrefix = "/__nuvra/body/";
// At most this many bodies are held for calls still to come; the oldest goes first.
constexpr std::size_t kMaxPendingBodies = 8;

// At most one channel flush per frame: a producer at 100 messages a second (dictation) costs
// one evaluation per frame rather than one per message. A message after a quiet spell still
// goes at once.
constexpr gint64 kChannelFlushIntervalUs = 16'000;

// The page end of a flush. The body never changes, so the engine compiles it once; the batch
// travels as a string argument that JSON.parse reads, never as script source to parse and
// compile (and keep) anew for every batch.
constexpr std::string_view kDeliverBody = "window.__NUVRA_HOST_DELIVER__(k, JSON.parse(b));";

std::string random_key()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        g_error("no randomness for the call key");
    std::string key;
    for (unsigned char b : bytes)
        key += fmt::format("{:02x}", b);
    return key;
}

// A call's body, read straight into the buffer its command receives. The size the page
// announces sets that buffer once; a body without one grows it as it arrives.
constexpr gsize kBodyChunk = 64 * 1024;
// The most one read copies: a large body is read in slices so the main loop turns between
// them and the page's other calls and timers are not held up behind it.
constexpr gsize kBodySlice = 512 * 1024;

struct BodyRead {
    BodyRead(Call call, bool raw, GObjectPtr<GInputStream> body, std::function<void(Call)> deliver)
        : call(std::move(call))
        , raw(raw)
        , body(std::move(body))
        , deliver(std::move(deliver))
    {
    }

    Call call;
    bool raw;
    GObjectPtr<GInputStream> body;
    std::function<void(Call)> deliver;
    // Runs a JSON body's parse on a worker; the parsed call then comes back to main.
    std::function<void(std::function<void()>)> off_main;
    // Holds `filled` bytes; its capacity is the size expected, so the memory is only
    // touched (zeroed, then written) a slice at a time, as the slices arrive.
    Bytes buffer;
    gsize filled { 0 };
    gsize limit { kMaxCallBody };
    bool cut_at_limit { false }; // past the limit: deliver limit + 1 bytes instead of failing
    bool probing { false };      // the read in flight is the probe byte
    std::uint8_t probe { 0 };    // a full buffer reads one byte here before it grows
};

// JSON bodies up to this size are parsed where they arrive, on main (well under a
// millisecond); larger ones on a worker, so no call waits behind a large parse.
constexpr gsize kParseOnMainBytes = 64 * 1024;

gsize announced_body_size(SoupMessageHeaders* headers)
{
    if (!headers)
        return 0;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
        return static_cast<gsize>(soup_message_headers_get_content_length(headers));
    std::uint64_t size = 0;
    char const* text = soup_message_headers_get_one(headers, "X-Nuvra-Body-Length");
    if (!text)
        return 0;
    std::string_view value(text);
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
    if (error != std::errc() || end != value.data() + value.size())
        return 0;
    return size > kMaxCallBody ? kMaxCallBody + 1 : static_cast<gsize>(size);
}

void read_body(std::unique_ptr<BodyRead> read);

void body_failed(std::unique_ptr<BodyRead> read)
{
    read->call.responder.error(Json("The call's body could not be read."));
}

struct MainTask {
    std::function<void()> fn;
};

gboolean run_main_task(gpointer data)
{
    static_cast<MainTask*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void free_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

void post_to_main_now(std::function<void()> fn)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask { std::move(fn) }, free_main_task);
}

// The call's arguments from its JSON body, or its answer when they are not JSON.
bool parse_arguments(Call& call, Bytes const& body)
{
    std::string_view text(reinterpret_cast<char const*>(body.data()), body.size());
    auto parsed = text.empty() ? std::expected<Json, std::string>(Json::object()) : support::json::parse(text, support::json::Duplicates::Allow);
    if (!parsed) {
        call.responder.error(Json(fmt::format("invalid call arguments: {}", parsed.error())));
        return false;
    }
    call.payload = std::move(*parsed);
    return true;
}

void body_complete(std::unique_ptr<BodyRead> read)
{
    if (read->body)
        g_input_stream_close(read->body.get(), nullptr, nullptr);
    if (read->raw) {
        read->call.payload = std::move(read->buffer);
        read->deliver(std::move(read->call));
        return;
    }
    if (read->buffer.size() <= kParseOnMainBytes || !read->off_main) {
        if (parse_arguments(read->call, read->buffer))
            read->deliver(std::move(read->call));
        return;
    }
    // WebKit's objects are released on main only.
    read->body.reset();
    auto off_main = std::move(read->off_main);
    off_main([read = std::shared_ptr<BodyRead>(std::move(read))] {
        Bytes text = std::move(read->buffer);
        if (!parse_arguments(read->call, text))
            return;
        post_to_main_now([read] { read->deliver(std::move(read->call)); });
    });
}

void body_read(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    bool const probed = std::exchange(read->probing, false);
    if (got < 0) {
        g_error_free(error);
        body_failed(std::move(read));
        return;
    }
    if (got == 0) {
        read->buffer.resize(read->filled);
        body_complete(std::move(read));
        return;
    }
    if (probed) {
        // The body goes on past what was expected: room for more, doubling.
        if (read->filled > read->limit) {
            body_failed(std::move(read));
            return;
        }
        read->buffer.reserve(std::min(std::max(read->buffer.capacity() * 2, kBodyChunk), read->limit + 1));
        read->buffer.push_back(read->probe);
    }
    read->filled += static_cast<gsize>(got);
    read->buffer.resize(read->filled);
    if (read->filled > read->limit) {
        if (read->cut_at_limit)
            body_complete(std::move(read));
        else
            body_failed(std::move(read));
        return;
    }
    read_body(std::move(read));
}

void read_body(std::unique_ptr<BodyRead> read)
{
    auto* raw = read.release();
    raw->probing = raw->filled == raw->buffer.capacity();
    void* into = &raw->probe;
    gsize room = 1;
    if (!raw->probing) {
        room = std::min(raw->buffer.capacity() - raw->filled, kBodySlice);
        raw->buffer.resize(raw->filled + room);
        into = raw->buffer.data() + raw->filled;
    }
    g_input_stream_read_async(raw->body.get(), into, room, G_PRIORITY_DEFAULT, nullptr, body_read, raw);
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view mime, std::vector<std::uint8_t> body,
    std::vector<std::pair<std::string, std::string>> const& headers = {})
{
    // The response owns the body from here; no copy of large replies.
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    auto size = owned->size();
    auto* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!mime.empty())
        webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
    auto* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : headers)
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (!mime.empty())
        soup_message_headers_replace(soup_headers, "Content-Type", std::string(mime).c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

std::vector<std::uint8_t> to_bytes(std::string_view text) { return { text.begin(), text.end() }; }

}

void trace_startup(std::string_view milestone)
{
    // For the start-up benchmark: wall-clock milliseconds, compared with the time of exec.
    static bool const enabled = g_getenv("NUVRA_STARTUP_TRACE") != nullptr;
    if (!enabled)
        return;
    std::fprintf(stderr, "startup: %.*s %lld\n", static_cast<int>(milestone.size()), milestone.data(),
        static_cast<long long>(g_get_real_time() / 1000));
    std::fflush(stderr);
}

namespace {

std::string unescape(std::string_view text)
{
    char* out = g_uri_unescape_string(std::string(text).c_str(), nullptr);
    if (!out)
        return {};
    std::string result(out);
    g_free(out);
    return result;
}

// The page's id for a body it sends in slices: up to 32 hex digits.
bool valid_body_id(std::string_view id)
{
    return !id.empty() && id.size() <= 32 && std::ranges::all_of(id, [](char c) { return g_ascii_isxdigit(c); });
}

bool parse_u64(std::string_view text, std::uint64_t& out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc {} && end == text.data() + text.size();
}

}

class GtkChannelHub final : public ChannelHub {
public:
    GtkChannelHub(std::shared_ptr<ChannelBacklog> backlog, std::function<void()> schedule)
        : m_backlog(std::move(backlog))
        , m_schedule(std::move(schedule))
    {
    }

    bool deliver(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index, std::string json) override
    {
        return settle(m_backlog->deliver(generation, channel_id, index, std::move(json)));
    }

    void end(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index) override
    {
        settle(m_backlog->end(generation, channel_id, index));
    }

private:
    bool settle(ChannelBacklog::Push push)
    {
        if (push == ChannelBacklog::Push::QueuedScheduleFlush)
            m_schedule();
        return push != ChannelBacklog::Push::Refused;
    }

    std::shared_ptr<ChannelBacklog> m_backlog;
    std::function<void()> m_schedule;
};

struct WebViewHost::Impl {
    HostOptions options;
    std::atomic<gint64> last_flush_us { 0 };
    std::string call_key;
    GtkWidget* window { nullptr };
    WebKitWebView* view { nullptr };
    GObjectPtr<WebKitWebContext> context;
    std::atomic<bool> window_alive { false };
    std::shared_ptr<ChannelBacklog> backlog { std::make_shared<ChannelBacklog>() };
    std::shared_ptr<GtkChannelHub> hub;
    int exit_code { 0 };
    bool exiting { false };
    bool loop_running { false };

    struct Listener {
        std::uint64_t id;
        std::uint64_t generation;
        std::unique_ptr<Channel> channel;
    };
    std::map<std::string, std::vector<Listener>> listeners;
    std::uint64_t next_listener_id { 1 };

    // Bodies sent in slices for calls still to come, by the page's id for them; main only.
    struct PendingBody {
        std::string id;
        Bytes bytes;
        gsize size { 0 };      // past the most a call may carry once it went beyond
        bool reading { false }; // a slice is being read into it (or its read failed)
    };
    std::deque<PendingBody> pending_bodies;
    PendingBody* pending_body(std::string_view id)
    {
        for (auto& body : pending_bodies)
            if (body.id == id)
                return &body;
        return nullptr;
    }
};

namespace {

void post_to_main_after(gint64 delay_us, std::function<void()> fn)
{
    if (delay_us <= 0)
        g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask { std::move(fn) }, free_main_task);
    else
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((delay_us + 999) / 1000), run_main_task, new MainTask { std::move(fn) },
            free_main_task);
}

}

std::expected<std::shared_ptr<WebViewHost>, std::string> WebViewHost::create(int& argc, char**& argv, HostOptions options,
    std::shared_ptr<StateRegistry> states, std::shared_ptr<Runtime> runtime)
{
    if (!gtk_init_check(&argc, &argv))
        return std::unexpected(std::string("failed to initialize GTK: cannot open display"));
    auto host = std::shared_ptr<WebViewHost>(new WebViewHost());
    host->m_impl = std::make_unique<Impl>();
    host->m_impl->options = std::move(options);
    host->m_impl->call_key = random_key();
    host->m_states = std::move(states);
    host->m_runtime = std::move(runtime);
    std::weak_ptr<WebViewHost> weak = host;
    host->m_impl->hub = std::make_shared<GtkChannelHub>(host->m_impl->backlog, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        auto const due = self->m_impl->last_flush_us.load() + kChannelFlushIntervalUs - g_get_monotonic_time();
        post_to_main_after(due, [weak] {
            if (auto self = weak.lock())
                self->flush_channels();
        });
    });
    return host;
}

WebViewHost::~WebViewHost() = default;

std::shared_ptr<ChannelHub> WebViewHost::channel_hub() { return m_impl->hub; }

GtkWidget* WebViewHost::window_widget() const { return m_impl->window; }

void WebViewHost::set_call_handler(std::function<void(Call&&)> handler) { m_impl->options.on_call = std::move(handler); }
void WebViewHost::set_ready_handler(std::function<void()> handler) { m_impl->options.on_ready = std::move(handler); }
void WebViewHost::set_exit_requested_handler(std::function<bool()> handler) { m_impl->options.on_exit_requested = std::move(handler); }
void WebViewHost::set_exit_handler(std::function<void()> handler) { m_impl->options.on_exit = std::move(handler); }
void WebViewHost::set_window_destroyed_handler(std::function<void(std::string_view)> handler)
{
    m_impl->options.on_window_destroyed = std::move(handler);
}
void WebViewHost::set_page_committed_handler(std::function<void()> handler) { m_impl->options.on_page_committed = std::move(handler); }

void WebViewHost::set_external_navigation_handler(std::function<void(std::string const&, bool)> handler)
{
    m_impl->options.on_external_navigation = std::move(handler);
}

std::uint64_t WebViewHost::page_generation() const
{
    return m_impl->backlog->generation();
}

std::expected<std::filesystem::path, std::string> WebViewHost::app_data_dir() const { return support::resolve_app_data_dir(); }

void WebViewHost::post_to_main(std::function<void()> fn)
{
    // Always later, never inline: callers on main must not be re-entered.
    post_to_main_now(std::move(fn));
}

bool WebViewHost::has_window(std::string_view label) const
{
    return label == m_impl->options.window.label && m_impl->window_alive.load();
}

void WebViewHost::request_close(std::string_view label)
{
    std::string target(label);
    post_to_main([self = shared_from_this(), target] {
        if (!self->has_window(target))
            return;
        // Without a listener nobody can answer the request: the window closes, as it does
        // for the close button of a page that does not listen.
        if (!self->emit("window:close-requested", Json::object())) {
            logger()->info("close request for \"{}\" has no listener; the window closes", target);
            self->destroy_window(target);
        }
    });
}

void WebViewHost::exit(std::optional<int> code)
{
    post_to_main([self = shared_from_this(), code] { self->exit_on_main(code); });
}

void WebViewHost::exit_on_main(std::optional<int> code)
{
    auto& impl = *m_impl;
    if (impl.exiting)
        return;
    if (!code && impl.options.on_exit_requested && !impl.options.on_exit_requested())
        return;
    impl.exiting = true;
    impl.exit_code = code.value_or(0);
    if (impl.options.on_exit)
        impl.options.on_exit();
    if (impl.window) {
        GtkWidget* window = std::exchange(impl.window, nullptr);
        gtk_widget_destroy(window);
    }
    if (impl.loop_running)
        gtk_main_quit();
}

void WebViewHost::destroy_window(std::string_view label)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return;
    GtkWidget* window = std::exchange(m_impl->window, nullptr);
    gtk_widget_destroy(window);
}

bool WebViewHost::unminimize_window(std::string_view label)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return false;
    gtk_window_deiconify(GTK_WINDOW(m_impl->window));
    return true;
}

bool WebViewHost::show_window(std::string_view label)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return false;
    gtk_widget_show(m_impl->window);
    return gtk_widget_get_visible(m_impl->window);
}

bool WebViewHost::focus_window(std::string_view label)
{
    if (label != m_impl->options.window.label || !m_impl->window)
        return false;
    gtk_window_present(GTK_WINDOW(m_impl->window));
    return gtk_widget_get_visible(m_impl->window);
}

std::uint64_t WebViewHost::listen(std::string const& event, std::uint64_t generation, std::uint64_t channel_id)
{
    auto id = m_impl->next_listener_id++;
    m_impl->listeners[event].push_back({ id, generation, std::make_unique<Channel>(m_impl->hub, generation, channel_id) });
    return id;
}

void WebViewHost::unlisten(std::string const& event, std::uint64_t event_id)
{
    auto it = m_impl->listeners.find(event);
    if (it == m_impl->listeners.end())
        return;
    std::erase_if(it->second, [&](auto const& l) { return l.id == event_id; });
}

bool WebViewHost::emit(std::string const& event, Json const& payload)
{
    auto it = m_impl->listeners.find(event);
    if (it == m_impl->listeners.end())
        return false;
    auto generation = page_generation();
    bool delivered = false;
    for (auto& listener : it->second)
        if (listener.generation == generation)
            delivered = listener.channel->send(Json { { "event", event }, { "id", listener.id }, { "payload", payload } }) || delivered;
    return delivered;
}

void WebViewHost::flush_channels()
{
    auto [entries, generation] = m_impl->backlog->take_pending();
    if (!m_impl->view || entries.empty())
        return;
    m_impl->last_flush_us = g_get_monotonic_time();
    std::string batch = "[";
    bool first = true;
    for (auto const& e : entries) {
        if (e.generation != generation)
            continue;
        if (!first)
            batch += ',';
        first = false;
        fmt::format_to(std::back_inserter(batch), "[{},{},{},", e.channel, e.index, static_cast<int>(e.kind));
        batch += e.kind == ChannelBacklog::Kind::Inline ? std::string_view(e.json) : std::string_view("null");
        batch += ']';
    }
    batch += ']';
    if (first)
        return;
    // Message texts come from the JSON writer, which always writes valid UTF-8, as a GVariant
    // string must be.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "k", g_variant_new_string(m_impl->call_key.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "b", g_variant_new_string(batch.c_str()));
    // Held here and let go after the call: WebKit only reads the arguments, and a floating
    // value nobody sinks is never freed (every batch of a dictation stayed in memory).
    GVariant* values = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(m_impl->view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()),
        values, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(values);
}

void WebViewHost::new_page_committed() { page_gone(); }

void WebViewHost::page_gone()
{
    m_impl->backlog->next_generation();
    // Listeners of the old page are gone with it; their channels end silently.
    m_impl->listeners.clear();
    m_impl->pending_bodies.clear();
    if (m_impl->options.on_page_committed)
        m_impl->options.on_page_committed();
}

void WebViewHost::web_process_terminated(int reason)
{
    char const* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                              : "was terminated";
    logger()->error("the page's web process {}; its channels and listeners are gone, reloading the page", why);
    // Nothing of the old page can receive any more: sends fail from here on, a close
    // request finds no listener, and a dictation learns that its recipient closed.
    page_gone();
    if (m_impl->view && !m_impl->exiting)
        webkit_web_view_reload(m_impl->view);
}

void WebViewHost::handle_scheme_request(WebKitURISchemeRequest* request)
{
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    bool wire = path.starts_with(kIpcPrefix) || path.starts_with(kChannelPathPrefix) || path.starts_with(kBodySlicePrefix);
    if (!wire) {
        auto answer = m_impl->options.serve ? m_impl->options.serve(path) : OriginResponse { 404, "text/plain", {}, {} };
        std::vector<std::pair<std::string, std::string>> headers;
        if (answer.csp)
            headers.emplace_back("Content-Security-Policy", *answer.csp);
        finish(request, answer.status, answer.mime, std::move(answer.body), headers);
        return;
    }

    // The wire answers only the window's own page with this process's key.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    char const* key = headers ? soup_message_headers_get_one(headers, "X-Nuvra-Call-Key") : nullptr;
    char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    bool from_main = webkit_uri_scheme_request_get_web_view(request) == m_impl->view;
    if (!key || m_impl->call_key != key || !from_main || (origin && m_impl->options.origin != origin)) {
        finish(request, 403, "application/json", to_bytes("\"Forbidden\""));
        return;
    }

    if (path.starts_with(kChannelPathPrefix)) {
        std::string_view rest = std::string_view(path).substr(kChannelPathPrefix.size());
        auto slash = rest.find('/');
        std::uint64_t channel = 0, index = 0;
        if (slash == std::string_view::npos || !parse_u64(rest.substr(0, slash), channel) || !parse_u64(rest.substr(slash + 1), index)) {
            finish(request, 404, "application/json", to_bytes("null"));
            return;
        }
        std::optional<std::string> payload = m_impl->backlog->take_payload(channel, index);
        if (!payload)
            finish(request, 404, "application/json", to_bytes("null"));
        else
            finish(request, 200, "application/json", to_bytes(*payload), { { "Cache-Control", "no-store" } });
        return;
    }

    auto held = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    std::weak_ptr<WebViewHost> weak = shared_from_this();
    // The reply usually comes from a worker, but WebKit's request may only be released on
    // main (WebKit aborts otherwise): the worker hands its reference over and keeps none,
    // also when the host is already gone and there is nothing left to answer.
    auto responder = Responder([weak, held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(held))](Reply reply) mutable {
        auto request = std::move(held);
        auto self = weak.lock();
        if (!self) {
            post_to_main_now([request = std::move(request)] {});
            return;
        }
        // The answer is written here, on the thread that produced it; main only hands it over.
        auto [status, mime, body] = std::visit(
            [](auto& r) -> std::tuple<int, std::string_view, std::vector<std::uint8_t>> {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, ReplyJson>)
                    return { 200, "application/json", to_bytes(support::json::dump(r.value)) };
                else if constexpr (std::is_same_v<R, ReplyBytes>)
                    return { 200, "application/octet-stream", std::move(r.bytes) };
                else
                    return { 500, "application/json", to_bytes(support::json::dump(r.value)) };
            },
            reply);
        self->post_to_main([weak, held = std::move(request), status, mime, body = std::move(body)]() mutable {
            // Channel messages sent before the answer reach the page before it, as they did
            // before flushes waited for the next frame.
            if (auto self = weak.lock())
                self->flush_channels();
            finish(held->get(), status, mime, std::move(body), { { "Cache-Control", "no-store" } });
        });
    });

    auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    auto announced = announced_body_size(headers);

    if (path.starts_with(kBodySlicePrefix)) {
        std::string id(std::string_view(path).substr(kBodySlicePrefix.size()));
        if (!valid_body_id(id)) {
            responder.error(Json("The call's body could not be read."));
            return;
        }
        if (!m_impl->pending_body(id)) {
            if (m_impl->pending_bodies.size() >= kMaxPendingBodies)
                m_impl->pending_bodies.pop_front();
            m_impl->pending_bodies.push_back({ id, {}, 0 });
            // The first slice announces the whole body: its buffer is set aside once.
            m_impl->pending_bodies.back().bytes.reserve(std::min<gsize>(announced, kMaxCallBody + 1));
        }
        auto* pending = m_impl->pending_body(id);
        Call slice;
        slice.responder = std::move(responder);
        // Past the most any call may carry, nothing more is kept: its call is answered by
        // the size.
        if (!body || pending->size > kMaxCallBody || pending->reading) {
            slice.responder.null();
            return;
        }
        // The slice is read straight onto the end of the body.
        auto read = std::make_unique<BodyRead>(std::move(slice), true, std::move(body), [weak, id](Call arrived) {
            auto host = weak.lock();
            auto* pending = host ? host->m_impl->pending_body(id) : nullptr;
            if (pending) {
                auto& bytes = std::get<Bytes>(arrived.payload);
                pending->size = bytes.size();
                pending->bytes = std::move(bytes);
                pending->reading = false;
            }
            arrived.responder.null();
        });
        read->buffer = std::move(pending->bytes);
        pending->reading = true;
        read->filled = read->buffer.size();
        read->limit = kMaxCallBody;
        read->cut_at_limit = true;
        if (read->buffer.capacity() <= read->filled)
            read->buffer.reserve(std::min<gsize>(read->filled + std::max<gsize>(announced, kBodyChunk), kMaxCallBody + 1));
        read_body(std::move(read));
        return;
    }

    std::string name = unescape(std::string_view(path).substr(kIpcPrefix.size()));
    Call call;
    call.name = std::move(name);
    call.page_generation = page_generation();
    call.channels = m_impl->hub;
    call.responder = std::move(responder);
    bool raw = false;
    char const* sliced = nullptr;
    if (headers) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        char const* header_name;
        char const* header_value;
        while (soup_message_headers_iter_next(&iter, &header_name, &header_value)) {
            if (g_ascii_strcasecmp(header_name, "X-Nuvra-Call-Key") == 0 || g_ascii_strcasecmp(header_name, "X-Nuvra-Body-Length") == 0
                || g_ascii_strcasecmp(header_name, "X-Nuvra-Body") == 0)
                continue;
            call.headers.add(header_name, header_value);
        }
        char const* type = soup_message_headers_get_content_type(headers, nullptr);
        raw = type && g_ascii_strcasecmp(type, "application/octet-stream") == 0;
        sliced = soup_message_headers_get_one(headers, "X-Nuvra-Body");
    }

    std::optional<std::size_t> raw_limit;
    if (raw && m_impl->options.raw_body_limit)
        raw_limit = m_impl->options.raw_body_limit(call.name);
    bool const cut = raw_limit && *raw_limit < kMaxCallBody;
    auto deliver = [weak](Call arrived) {
        auto host = weak.lock();
        if (host && host->m_impl->options.on_call)
            host->m_impl->options.on_call(std::move(arrived));
    };
    auto off_main = [weak](std::function<void()> job) {
        auto host = weak.lock();
        try {
            if (host)
                host->m_runtime->spawn_blocking(std::move(job));
        } catch (...) {
            // The runtime has stopped (the app is ending): the call is answered as dropped.
        }
    };

    if (sliced) {
        // The body came ahead in slices: the call takes it, whole, as if it had carried it.
        auto* pending = m_impl->pending_body(sliced);
        if (!pending || pending->reading || (pending->size > kMaxCallBody && !cut)) {
            if (pending)
                std::erase_if(m_impl->pending_bodies, [&](auto const& b) { return &b == pending; });
            call.responder.error(Json("The call's body could not be read."));
            return;
        }
        auto read = std::make_unique<BodyRead>(std::move(call), raw, GObjectPtr<GInputStream> {}, std::move(deliver));
        read->buffer = std::move(pending->bytes);
        std::erase_if(m_impl->pending_bodies, [&](auto const& b) { return &b == pending; });
        if (cut && read->buffer.size() > *raw_limit + 1)
            read->buffer.resize(*raw_limit + 1);
        read->filled = read->buffer.size();
        read->off_main = std::move(off_main);
        body_complete(std::move(read));
        return;
    }

    if (!body) {
        call.payload = raw ? Payload { Bytes {} } : Payload { Json::object() };
        if (m_impl->options.on_call)
            m_impl->options.on_call(std::move(call));
        return;
    }
    if (announced > kMaxCallBody && !cut) {
        call.responder.error(Json("The call's body could not be read."));
        return;
    }
    auto read = std::make_unique<BodyRead>(std::move(call), raw, std::move(body), std::move(deliver));
    if (cut) {
        read->limit = *raw_limit;
        read->cut_at_limit = true;
    }
    read->buffer.reserve(std::min<gsize>(announced > 0 ? announced : kBodyChunk, read->limit + 1));
    read->off_main = std::move(off_main);
    read_body(std::move(read));
}

int WebViewHost::run()
{
    auto& impl = *m_impl;
    auto& opts = impl.options;

    std::string data_dir, cache_dir;
    if (auto dir = app_data_dir()) {
        data_dir = (*dir / "webview").string();
        cache_dir = (*dir / "webview-cache").string();
    }
    auto* manager = data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                                     : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
    impl.context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
    g_object_unref(manager);
    auto* context = impl.context.get();
    trust_test_service_certificate(context);
    handle_page_downloads(context, [this] { return m_impl->window; });

    webkit_web_context_register_uri_scheme(
        context, opts.scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<WebViewHost*>(data)->handle_scheme_request(request); },
        this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, opts.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, opts.scheme.c_str());

    auto* content = webkit_user_content_manager_new();
    auto script = injected_script(impl.call_key, opts.origin);
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    for (auto const& extra : opts.extra_scripts) {
        auto* more = webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, more);
        webkit_user_script_unref(more);
    }

    impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
        "is-controlled-by-automation", opts.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);

    if (opts.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "Nuvra");
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                        return static_cast<WebViewHost*>(data)->m_impl->view;
                    }),
                    data);
            }),
            this);
    }

    auto* settings = webkit_web_view_get_settings(impl.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef NUVRA_TEST_HOOKS
    // The inspector can call every command: development and test builds only.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("NUVRA_DEVTOOLS") != nullptr);
#endif

    g_signal_connect(impl.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<WebViewHost*>(data)->new_page_committed();
    }),
        this);
    g_signal_connect(impl.view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            static_cast<WebViewHost*>(data)->web_process_terminated(static_cast<int>(reason));
        }),
        this);
    // window.open asks for a new web view; the host never makes one (see decide_policy).
    g_signal_connect(impl.view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
            static_cast<WebViewHost*>(data)->new_window_requested(action);
            return nullptr;
        }),
        this);
    g_signal_connect(impl.view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
            return static_cast<WebViewHost*>(data)->decide_policy(decision, type) ? TRUE : FALSE;
        }),
        this);

    impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(impl.window);
    gtk_window_set_title(window, opts.window.title.c_str());
    gtk_window_set_default_size(window, opts.window.width, opts.window.height);
    GdkGeometry hints {};
    hints.min_width = opts.window.min_width;
    hints.min_height = opts.window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, opts.window.resizable);
    gtk_window_set_role(window, opts.window.label.c_str());
    if (opts.window.icon_rgba.size() == 32 * 32 * 4) {
        auto* pixbuf = gdk_pixbuf_new_from_data(opts.window.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl.view));

    g_signal_connect(impl.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* self = static_cast<WebViewHost*>(data);
        // The page decides when it listens for close requests; it then destroys the window.
        if (self->emit("window:close-requested", Json::object()))
            return TRUE;
        self->exit_on_main(std::nullopt);
        return TRUE;
    }),
        this);
    g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* self = static_cast<WebViewHost*>(data);
        self->m_impl->window = nullptr;
        self->m_impl->view = nullptr;
        self->m_impl->window_alive = false;
        if (self->m_impl->options.on_window_destroyed)
            self->m_impl->options.on_window_destroyed(self->m_impl->options.window.label);
        // The last window closed: an exit request without a code.
        if (!self->m_impl->exiting) {
            self->exit_on_main(std::nullopt);
            if (!self->m_impl->exiting) {
                // Held back with no window left to ask: end anyway, nothing can be confirmed.
                self->exit_on_main(0);
            }
        }
    }),
        this);
    g_signal_connect(impl.window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
        if ((key->state & GDK_CONTROL_MASK) && (key->keyval == GDK_KEY_q || key->keyval == GDK_KEY_Q)) {
            static_cast<WebViewHost*>(data)->exit_on_main(std::nullopt);
            return TRUE;
        }
        return FALSE;
    }),
        this);
    for (int signal : { SIGTERM, SIGINT, SIGHUP })
        g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
            static_cast<WebViewHost*>(data)->exit_on_main(std::nullopt);
            return G_SOURCE_CONTINUE;
        },
            this);

    g_signal_connect(impl.window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<WebViewHost*>(data)->emit("window:focus", Json(nullptr));
        return FALSE;
    }),
        this);
    g_signal_connect(impl.window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<WebViewHost*>(data)->emit("window:blur", Json(nullptr));
        return FALSE;
    }),
        this);
    g_signal_connect(impl.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
        trace_startup("window-mapped");
        return FALSE;
    }),
        nullptr);
    gtk_widget_show_all(impl.window);
    impl.window_alive = true;
    webkit_web_view_load_uri(impl.view, (opts.origin + "/").c_str());
    if (opts.on_ready)
        opts.on_ready();

    impl.loop_running = true;
    gtk_main();
    impl.loop_running = false;
    return impl.exit_code;
}

void WebViewHost::new_window_requested(WebKitNavigationAction* action)
{
    auto* request = webkit_navigation_action_get_request(action);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (m_impl->options.on_external_navigation)
        m_impl->options.on_external_navigation(uri ? uri : "", true);
}

bool WebViewHost::decide_policy(WebKitPolicyDecision* decision, int type)
{
    bool const new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return false;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    std::string own = m_impl->options.origin + "/";
    if (!new_window
        && (uri.starts_with(own) || uri == m_impl->options.origin || uri == "about:blank" || uri == "about:srcdoc"
            || uri.starts_with("blob:" + own)))
        return false; // WebKit's default: allow
    // The host never opens a second window: a new-window request (window.open, a link with
    // a target) is handed on like a navigation away from the app origin.
    webkit_policy_decision_ignore(decision);
    if (m_impl->options.on_external_navigation)
        m_impl->options.on_external_navigation(std::string(uri), new_window);
    return true;
}

}
