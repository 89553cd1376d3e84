// The app's URI scheme: calls (/__nuvra/ipc/), channel pulls (/__nuvra/channel/), bodies
// sent ahead in slices (/__nuvra/body/) and the front end's own files.

#include "host/gtk/webview_host.hpp"

#include "host/gtk/webview_host_impl.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <libsoup/soup.h>

namespace nuvra::host::gtk {

namespace {

using main_loop::post_to_main_now;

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
    auto* bytes = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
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

namespace {

using Impl = WebViewHost::Impl;
using OffMain = std::function<void(std::function<void()>)>;

bool is_wire_path(std::string_view path)
{
    return path.starts_with(kIpcPrefix) || path.starts_with(kChannelPathPrefix) || path.starts_with(kBodySlicePrefix);
}

// The front end's own files, with their content policy.
void serve_origin(Impl& impl, WebKitURISchemeRequest* request, std::string const& path)
{
    if (path == "/" || path == "/index.html")
        trace_startup("document-requested");
    auto answer = impl.options.serve ? impl.options.serve(path) : OriginResponse { 404, "text/plain", {}, {} };
    std::vector<std::pair<std::string, std::string>> headers;
    if (answer.csp)
        headers.emplace_back("Content-Security-Policy", *answer.csp);
    finish(request, answer.status, answer.mime, std::move(answer.body), headers);
}

// The wire answers only the window's own page with this process's key.
bool from_own_page(Impl const& impl, WebKitURISchemeRequest* request, SoupMessageHeaders* headers)
{
    char const* key = headers ? soup_message_headers_get_one(headers, "X-Nuvra-Call-Key") : nullptr;
    char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    bool from_main = webkit_uri_scheme_request_get_web_view(request) == impl.view;
    return key && impl.call_key == key && from_main && (!origin || impl.options.origin == origin);
}

// GET <prefix><channel>/<index>: a channel message held for the page to pull.
void answer_channel_pull(Impl& impl, WebKitURISchemeRequest* request, std::string_view path)
{
    std::string_view rest = path.substr(kChannelPathPrefix.size());
    auto slash = rest.find('/');
    std::uint64_t channel = 0, index = 0;
    if (slash == std::string_view::npos || !parse_u64(rest.substr(0, slash), channel) || !parse_u64(rest.substr(slash + 1), index)) {
        finish(request, 404, "application/json", to_bytes("null"));
        return;
    }
    std::optional<std::string> payload = impl.backlog->take_payload(channel, index);
    if (!payload)
        finish(request, 404, "application/json", to_bytes("null"));
    else
        finish(request, 200, "application/json", to_bytes(*payload), { { "Cache-Control", "no-store" } });
}

// The answer of a call, written on the thread that produced it and handed to main.
Responder scheme_responder(std::weak_ptr<WebViewHost> weak, WebKitURISchemeRequest* request)
{
    auto held = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    // The reply usually comes from a worker, but WebKit's request may only be released on
    // main (WebKit aborts otherwise): the worker hands its reference over and keeps none,
    // also when the host is already gone and there is nothing left to answer.
    return Responder([weak, held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(held))](Reply reply) mutable {
        auto request = std::move(held);
        auto self = weak.lock();
        if (!self) {
            post_to_main_now([request = std::move(request)] {});
            return;
        }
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
}

// POST <prefix><body id>: one slice of a body sent ahead of its call, read straight onto the
// end of what came before. The host owns impl: it lives while weak locks.
void take_body_slice(std::weak_ptr<WebViewHost> weak, Impl& impl, std::string_view path, Responder responder,
    GObjectPtr<GInputStream> body, gsize announced)
{
    std::string id(path.substr(kBodySlicePrefix.size()));
    if (!valid_body_id(id)) {
        responder.error(Json("The call's body could not be read."));
        return;
    }
    if (!impl.pending_body(id)) {
        if (impl.pending_bodies.size() >= kMaxPendingBodies)
            impl.pending_bodies.pop_front();
        impl.pending_bodies.push_back({ id, {}, 0 });
        // The first slice announces the whole body: its buffer is set aside once.
        impl.pending_bodies.back().bytes.reserve(std::min<gsize>(announced, kMaxCallBody + 1));
    }
    auto* pending = impl.pending_body(id);
    Call slice;
    slice.responder = std::move(responder);
    // Past the most any call may carry, nothing more is kept: its call is answered by
    // the size.
    if (!body || pending->size > kMaxCallBody || pending->reading) {
        slice.responder.null();
        return;
    }
    auto read = std::make_unique<BodyRead>(std::move(slice), true, std::move(body), [weak, impl = &impl, id](Call arrived) {
        auto host = weak.lock();
        auto* pending = host ? impl->pending_body(id) : nullptr;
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
}

// The call's own headers (the wire's are left out), whether its body is raw bytes, and the
// body it names when that came ahead in slices.
struct CallHeaders {
    bool raw { false };
    char const* sliced { nullptr };
};

CallHeaders take_headers(Call& call, SoupMessageHeaders* headers)
{
    CallHeaders taken;
    if (!headers)
        return taken;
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
    taken.raw = type && g_ascii_strcasecmp(type, "application/octet-stream") == 0;
    taken.sliced = soup_message_headers_get_one(headers, "X-Nuvra-Body");
    return taken;
}

// How a call's body is read: where the call goes once it has it, where a JSON body is parsed,
// and the most of a raw body its command keeps (the rest is cut, one byte past it kept).
struct CallDelivery {
    std::function<void(Call)> deliver;
    OffMain off_main;
    bool raw { false };
    std::optional<std::size_t> raw_limit;
    [[nodiscard]] bool cut() const { return raw_limit && *raw_limit < kMaxCallBody; }
};

// The body came ahead in slices: the call takes it, whole, as if it had carried it.
void take_sliced_body(Impl& impl, Call call, char const* sliced, CallDelivery delivery)
{
    bool const cut = delivery.cut();
    auto* pending = impl.pending_body(sliced);
    if (!pending || pending->reading || (pending->size > kMaxCallBody && !cut)) {
        if (pending)
            std::erase_if(impl.pending_bodies, [&](auto const& b) { return &b == pending; });
        call.responder.error(Json("The call's body could not be read."));
        return;
    }
    auto read = std::make_unique<BodyRead>(std::move(call), delivery.raw, GObjectPtr<GInputStream> {}, std::move(delivery.deliver));
    read->buffer = std::move(pending->bytes);
    std::erase_if(impl.pending_bodies, [&](auto const& b) { return &b == pending; });
    if (cut && read->buffer.size() > *delivery.raw_limit + 1)
        read->buffer.resize(*delivery.raw_limit + 1);
    read->filled = read->buffer.size();
    read->off_main = std::move(delivery.off_main);
    body_complete(std::move(read));
}

// The body the call carries, read as it arrives.
void read_call_body(Call call, GObjectPtr<GInputStream> body, gsize announced, CallDelivery delivery)
{
    bool const cut = delivery.cut();
    if (announced > kMaxCallBody && !cut) {
        call.responder.error(Json("The call's body could not be read."));
        return;
    }
    auto read = std::make_unique<BodyRead>(std::move(call), delivery.raw, std::move(body), std::move(delivery.deliver));
    if (cut) {
        read->limit = *delivery.raw_limit;
        read->cut_at_limit = true;
    }
    read->buffer.reserve(std::min<gsize>(announced > 0 ? announced : kBodyChunk, read->limit + 1));
    read->off_main = std::move(delivery.off_main);
    read_body(std::move(read));
}

}

void WebViewHost::handle_scheme_request(WebKitURISchemeRequest* request)
{
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    if (!is_wire_path(path)) {
        serve_origin(*m_impl, request, path);
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!from_own_page(*m_impl, request, headers)) {
        finish(request, 403, "application/json", to_bytes("\"Forbidden\""));
        return;
    }
    if (path.starts_with(kChannelPathPrefix)) {
        answer_channel_pull(*m_impl, request, path);
        return;
    }

    std::weak_ptr<WebViewHost> weak = shared_from_this();
    auto responder = scheme_responder(weak, request);
    auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    auto announced = announced_body_size(headers);
    if (path.starts_with(kBodySlicePrefix)) {
        take_body_slice(weak, *m_impl, path, std::move(responder), std::move(body), announced);
        return;
    }

    Call call;
    call.name = unescape(std::string_view(path).substr(kIpcPrefix.size()));
    call.page_generation = page_generation();
    call.channels = m_impl->hub;
    call.responder = std::move(responder);
    auto taken = take_headers(call, headers);
    CallDelivery delivery;
    delivery.raw = taken.raw;
    if (taken.raw && m_impl->options.raw_body_limit)
        delivery.raw_limit = m_impl->options.raw_body_limit(call.name);
    delivery.deliver = [weak](Call arrived) {
        auto host = weak.lock();
        if (host && host->m_impl->options.on_call)
            host->m_impl->options.on_call(std::move(arrived));
    };
    delivery.off_main = [weak](std::function<void()> job) {
        auto host = weak.lock();
        try {
            if (host)
                host->m_runtime->spawn_blocking(std::move(job));
        } catch (...) {
            // The runtime has stopped (the app is ending): the call is answered as dropped.
        }
    };

    if (taken.sliced) {
        take_sliced_body(*m_impl, std::move(call), taken.sliced, std::move(delivery));
        return;
    }
    if (!body) {
        call.payload = taken.raw ? Payload { Bytes {} } : Payload { Json::object() };
        if (m_impl->options.on_call)
            m_impl->options.on_call(std::move(call));
        return;
    }
    read_call_body(std::move(call), std::move(body), announced, std::move(delivery));
}

}
