/*
 * Sends HTTP requests through libcurl's blocking easy interface and turns the outcome into a
 * response or a classified error. A request is validated first, then borrows a handle from a small
 * pool, is configured from scratch and performed on the calling thread. During the transfer
 * libcurl calls back with header lines and body chunks, which collect in a per-call state or go to
 * the caller's sinks. Only a handle whose transfer succeeded returns to the pool, so connections
 * can be reused. The pool is the state calls share, and its mutex is not held during a transfer.
 */
#include "support/http/transport.hpp"

#include "support/http/header_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>

namespace nuvra::support::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Bounds the idle handles only; more transfers than this may run at once.
constexpr std::size_t max_pooled_handles = 4;
// 65536 bytes for all header lines of one transfer together, interim answers included.
constexpr std::size_t max_header_bytes = std::size_t { 64 } * 1024;

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Ignores case so that a caller's own "content-type" is recognised. header_list asks this before
// it suppresses a header that libcurl would otherwise add, such as the form content type it gives
// to a posted body.
bool has_header(Headers const& headers, std::string_view name)
{
    return std::ranges::any_of(headers, [&](Header const& h) { return equals_ignoring_case(h.name, name); });
}

// Header lines arrive with their line ending, so " text/html\r\n" becomes "text/html"; blank text
// becomes empty.
std::string trim(std::string_view text)
{
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// The state send() shares with both callbacks for one transfer. The pointers are borrowed and must
// outlive curl_easy_perform. The flags record why a callback stopped the transfer, because libcurl
// reports each such stop as the same write error.
struct Transfer {
    std::string* body;
    BodySink const* sink;
    std::size_t cap;
    HeadSink const* head { nullptr };
    CURL* curl { nullptr };
    bool head_delivered { false };
    std::size_t received { 0 };
    bool too_large { false };
    bool sink_refused { false };
    Headers headers;
    std::size_t header_bytes { 0 };
};

// libcurl takes any return value other than the chunk's length as an order to abort, hence the 0
// on each refusal.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // A body of exactly cap bytes passes: with a cap of 10 and 6 received, a chunk of 4 is
    // accepted and one of 5 is refused whole, with none of it reaching the sink.
    if (transfer.received + length > transfer.cap) {
        transfer.too_large = true;
        return 0;
    }
    transfer.received += length;
    // The headers are complete once body bytes arrive, so the status and the collected headers can
    // be handed over ahead of the first chunk. The flag is set before the call, which keeps it to
    // one call a transfer.
    if (!transfer.head_delivered && transfer.head && *transfer.head) {
        transfer.head_delivered = true;
        long status = 0;
        curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
        if (!(*transfer.head)(status, transfer.headers)) {
            transfer.sink_refused = true;
            return 0;
        }
    }
    // An empty std::function means no sink, and the body is then gathered in the response.
    if (transfer.sink && *transfer.sink) {
        if (!(*transfer.sink)(std::string_view(data, length))) {
            transfer.sink_refused = true;
            return 0;
        }
    } else {
        transfer.body->append(data, length);
    }
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    // Counted before parsing and never set back by a new status line, so a run of interim answers
    // cannot get past the limit.
    transfer.header_bytes += length;
    if (transfer.header_bytes > max_header_bytes) {
        transfer.too_large = true;
        return 0;
    }
    // A new status line starts a new answer (after a 100 Continue, say): keep only the last.
    if (line.starts_with("HTTP/")) {
        transfer.headers.clear();
        return length;
    }
    // Lines without a name before a colon, such as the blank line that ends the headers, are
    // accepted but not stored.
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        transfer.headers.push_back({ std::string(line.substr(0, colon)), trim(line.substr(colon + 1)) });
    return length;
}

// A write error caused by a callback falls under the default; transfer_failure then consults the
// Transfer flags for the real cause.
ErrorKind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return ErrorKind::UrlRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::TooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return ErrorKind::Tls;
    default: return ErrorKind::Transfer;
    }
}

// call_once lets several threads create transports at the same time while libcurl's global set-up
// runs once.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}

// The variable is read only in builds that define NUVRA_HONOUR_TEST_CA_FILE; elsewhere the
// settings keep their defaults. An empty value counts as unset.
Settings Settings::from_environment()
{
    Settings settings;
#ifdef NUVRA_HONOUR_TEST_CA_FILE
    if (char const* file = std::getenv("NUVRA_TEST_CA_FILE"); file && *file)
        settings.ca_file = std::filesystem::path(file);
#endif
    return settings;
}

// Idle handles, used as a stack: the most recently returned one, whose connection is likeliest to
// be still open, goes out first. A handle that is out belongs to one caller alone, as libcurl does
// not allow two threads to use it at once.
struct Transport::Pool {
    std::mutex mutex;
    std::vector<EasyHandle> idle;

    EasyHandle take()
    {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                // Options go back to defaults; the connection and TLS session caches stay.
                curl_easy_reset(handle.get());
                return handle;
            }
        }
        // Nothing idle: make a new handle rather than wait for one. It is null if libcurl fails,
        // which send() checks.
        return EasyHandle(curl_easy_init());
    }

    // With the pool full the handle is not stored, and its destruction closes it along with its
    // connections.
    void give_back(EasyHandle handle)
    {
        std::lock_guard lock(mutex);
        if (idle.size() < max_pooled_handles)
            idle.push_back(std::move(handle));
    }
};

Transport::Transport(Settings settings)
    : m_settings(std::move(settings))
    , m_pool(std::make_unique<Pool>())
{
}

// Defined here because destroying the pool needs the complete Pool type.
Transport::~Transport() = default;

// Finds set-up problems once, before any request is made.
std::expected<std::shared_ptr<Transport>, std::string> Transport::create(Settings settings)
{
    global_init();
    if (settings.ca_file) {
        std::error_code ec;
        // The error_code overload turns a missing or unreachable path into false instead of an
        // exception. The file's contents are not examined here.
        if (!std::filesystem::is_regular_file(*settings.ca_file, ec))
            return std::unexpected(std::string("the CA file setting does not name a readable file"));
    }
    auto* curl_version = curl_version_info(CURLVERSION_NOW);
    // Without TLS in the library every https request would fail later, one at a time.
    if (!curl_version || !(curl_version->features & CURL_VERSION_SSL))
        return std::unexpected(std::string("libcurl was built without TLS support"));
    return std::shared_ptr<Transport>(new Transport(std::move(settings)));
}

std::expected<Response, Error> Transport::send(Request const& request, Limits const& limits)
{
    return send(request, limits, BodySink {});
}

std::expected<Response, Error> Transport::send(Request const& request, Limits const& limits, BodySink const& sink)
{
    return send(request, limits, sink, HeadSink {});
}

namespace {

// The request's header lines for libcurl, each checked; every value joins the secrets a
// library message must not echo.
std::expected<HeaderList, Error> header_list(Headers const& headers, std::vector<std::string>& secrets)
{
    // Owns the lines built so far, so an early return frees them.
    HeaderList list;
    auto append = [&](std::string const& line) -> bool {
        // A failed append leaves the old list intact and still owned. On success the returned head
        // may be the very pointer held, so it is released before the reset; resetting directly
        // would free the list just grown.
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown)
            return false;
        (void)list.release();
        list.reset(grown);
        return true;
    };
    for (std::size_t i = 0; i < headers.size(); ++i) {
        auto const& header = headers[i];
        // Errors name a header by its index and the offending position, never by its text.
        if (auto name = check_header_name(header.name); !name)
            return std::unexpected(Error { ErrorKind::InvalidRequest, fmt::format("invalid name of header {}: {}", i, name.error()) });
        if (auto value = check_header_value(header.value); !value)
            return std::unexpected(Error { ErrorKind::InvalidRequest, fmt::format("invalid value of header {}: {}", i, value.error()) });
        secrets.push_back(header.value);
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!append(line))
            return std::unexpected(Error { ErrorKind::InvalidRequest, "out of memory" });
    }
    // "Name:" removes a header libcurl would add by itself.
    for (char const* name : { "Accept", "Expect", "Content-Type" })
        if (!has_header(headers, name) && !append(fmt::format("{}:", name)))
            return std::unexpected(Error { ErrorKind::InvalidRequest, "out of memory" });
    return list;
}

// The connection's rules: the target's protocol only, no redirects followed, TLS 1.2 or
// later verified, never a proxy for loopback, and the call's time and size limits.
void set_connection_options(CURL* curl, UrlTarget const& target, char const* ca_file, Limits const& limits)
{
    char const* protocols = target.scheme == Scheme::LoopbackHttp ? "http" : "https";
    // libcurl refuses any other scheme by itself, a second barrier behind check_url.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Timeouts must work without signals, which are unsuitable in a process with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate matches the host name, beyond being issued by a known
    // authority.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    // The empty string also overrides proxy settings from the environment; leaving the option
    // unset would let them apply.
    if (target.loopback)
        curl_easy_setopt(curl, CURLOPT_PROXY, ""); // never hand loopback traffic to a proxy
    // A positive overall timeout bounds connecting as well, and connect_timeout is then not
    // consulted. With neither, libcurl's own connect limit applies and the transfer as a whole has
    // none.
    if (limits.timeout.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    } else if (limits.connect_timeout) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout->count()));
    }
    if (limits.idle_timeout) {
        // libcurl counts this in whole seconds, so milliseconds round up: 1500 gives (1500 + 999)
        // / 1000 = 2. The minimum of 1 matters because 0 would switch the check off.
        auto seconds = std::max<long>(1, static_cast<long>((limits.idle_timeout->count() + 999) / 1000));
        // Less than one byte a second over that time ends the transfer as a timeout, while a slow
        // but steady one may go on.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    // Lets libcurl give up at once when the announced length is too large; on_body does the
    // counting for answers that announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_response_bytes));
}

// The method and its body.
void set_method_options(CURL* curl, Request const& request)
{
    // Changes only the method word. How libcurl treats the bodies is set by the options below, so
    // both are needed.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        // The explicit size lets the body contain NUL bytes. libcurl does not copy the data, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "HEAD") {
        // Tells libcurl not to wait for a body, which an answer to HEAD never has even when it
        // announces a length.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
}

// A failed transfer as its kind and a message without any secret.
Error transfer_failure(CURLcode code, char const* error_buffer, Transfer const& transfer, Limits const& limits, std::vector<std::string> const& secrets)
{
    ErrorKind kind = kind_of(code);
    // The buffer stays empty when libcurl has no detail to add, and the general text for the code
    // then stands alone.
    std::string detail = trim(error_buffer);
    std::string message = detail.empty() ? std::string(curl_easy_strerror(code)) : fmt::format("{} ({})", curl_easy_strerror(code), detail);
    // The callback flag goes first, since the code itself says only that writing failed.
    if (transfer.too_large) {
        kind = ErrorKind::TooLarge;
        message = fmt::format("the answer exceeds the limit of {} bytes", limits.max_response_bytes);
    } else if (kind == ErrorKind::TooLarge) {
        message = fmt::format("the answer exceeds the limit of {} bytes", limits.max_response_bytes);
    } else if (transfer.sink_refused) {
        kind = ErrorKind::Transfer;
        message = "the transfer was aborted by its receiver";
    }
    // Redaction comes last, so it covers the detail taken from libcurl too.
    return Error { kind, redact(message, secrets) };
}

}

// The other overloads end here. An answer such as 404 is a success at this level: errors are for
// requests that were refused or transfers that failed.
std::expected<Response, Error> Transport::send(Request const& request, Limits const& limits, BodySink const& sink, HeadSink const& head)
{
    auto target = check_url(request.url);
    if (!target)
        return std::unexpected(Error { ErrorKind::UrlRefused, target.error() });
    if (auto method = check_method(request.method); !method)
        return std::unexpected(Error { ErrorKind::InvalidRequest, "invalid method: " + method.error() });

    // Everything a library message might echo back and that must not reach a log.
    std::vector<std::string> secrets;
    // The full URL precedes its query because redact works in order; with the query replaced
    // first, the full URL would no longer match.
    secrets.push_back(request.url);
    if (auto query = request.url.find('?'); query != std::string::npos)
        secrets.push_back(request.url.substr(query + 1));
    auto list = header_list(request.headers, secrets);
    if (!list)
        return std::unexpected(std::move(list.error()));

    // Taken only after validation, so a refused request never touches the pool. From here on an
    // early return destroys the handle instead of pooling it.
    EasyHandle handle = m_pool->take();
    if (!handle)
        return std::unexpected(Error { ErrorKind::InvalidRequest, "could not create a libcurl handle" });
    CURL* curl = handle.get();

    Response response;
    Transfer transfer { &response.body, &sink, limits.max_response_bytes };
    transfer.head = &head;
    transfer.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from collapsing "/../" and "/./", so the path sent is the one given.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // A named string, so that the pointer passed below stays valid during the call.
    std::string ca_file = m_settings.ca_file ? m_settings.ca_file->string() : std::string();
    set_connection_options(curl, *target, m_settings.ca_file ? ca_file.c_str() : nullptr, limits);
    set_method_options(curl, request);
    // libcurl keeps only the pointer; the list must live until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list->get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers into this frame once it is back in the pool.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    // The handle is closed on this path, so a connection left in an unknown state is not used
    // again.
    if (code != CURLE_OK)
        return std::unexpected(transfer_failure(code, error_buffer, transfer, limits, secrets));
    // The status has to be read before this, as another thread may take and reset the handle at
    // once.
    m_pool->give_back(std::move(handle));
    response.status = status;
    response.headers = std::move(transfer.headers);
    return response;
}

}
