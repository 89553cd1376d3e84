#include "google_oauth/token_endpoint_client.hpp"

#include "support/http/url_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace nuvra::google_oauth {

namespace {

struct CurlEasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
std::once_flag g_curl_init;
bool g_curl_ready = false;

class CurlClient final : public TokenEndpointClient {
public:
    explicit CurlClient(HttpClientOptions options)
        : m_options(std::move(options))
    {
    }

    std::expected<HttpAnswer, HttpFailure> get(std::string const& url, Interrupt const& interrupt) override
    {
        return perform(url, nullptr, interrupt);
    }

    std::expected<HttpAnswer, HttpFailure> post_form(std::string const& url, FormFields const& fields,
        Interrupt const& interrupt) override
    {
        auto body = form_encode(fields);
        return perform(url, &body, interrupt);
    }

private:
    struct Sink {
        std::string body;
        std::size_t cap;
        bool overflow { false };
    };

    static std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* sink = static_cast<Sink*>(user);
        std::size_t n = size * count;
        if (sink->body.size() + n > sink->cap) {
            sink->overflow = true;
            return 0; // makes curl stop with CURLE_WRITE_ERROR
        }
        sink->body.append(data, n);
        return n;
    }

    std::expected<HttpAnswer, HttpFailure> perform(std::string const& url, std::string const* form_body,
        Interrupt const& interrupt)
    {
        auto target = support::http::check_url(url);
        if (!target)
            return std::unexpected(HttpFailure::Transport);
        bool https = target->scheme == support::http::Scheme::Https;
        if (interrupt.fired())
            return std::unexpected(HttpFailure::Interrupted);

        std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
        std::unique_ptr<CURLM, CurlMultiFree> multi(curl_multi_init());
        if (!easy || !multi)
            return std::unexpected(HttpFailure::Transport);

        Sink sink { {}, m_options.max_body };
        std::unique_ptr<curl_slist, CurlSlistFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(interrupt.deadline - Clock::now());
        auto timeout = std::clamp(remaining, std::chrono::milliseconds(1), m_options.request_timeout);

        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
        curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 2L);
        if (m_options.ca_file)
            curl_easy_setopt(easy.get(), CURLOPT_CAINFO, m_options.ca_file->c_str());
        if (!https)
            curl_easy_setopt(easy.get(), CURLOPT_PROXY, ""); // never hand loopback traffic to a proxy
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &CurlClient::write_body);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(easy.get(), CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        if (form_body) {
            curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body->size()));
            curl_easy_setopt(easy.get(), CURLOPT_COPYPOSTFIELDS, form_body->c_str());
        }

        if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
            return std::unexpected(HttpFailure::Transport);
        // A cancel wakes the poll below; the request is then abandoned mid-flight.
        std::stop_callback wake(interrupt.stop, [raw = multi.get()] { curl_multi_wakeup(raw); });
        CURLcode result = CURLE_OK;
        bool finished = false;
        while (!finished) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    finished = true;
                }
            }
            if (finished)
                break;
            if (interrupt.fired()) {
                curl_multi_remove_handle(multi.get(), easy.get());
                return std::unexpected(HttpFailure::Interrupted);
            }
            curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
        }
        curl_multi_remove_handle(multi.get(), easy.get());
        if (sink.overflow)
            return std::unexpected(HttpFailure::TooLarge);
        if (result != CURLE_OK)
            return std::unexpected(interrupt.fired() ? HttpFailure::Interrupted : HttpFailure::Transport);

        HttpAnswer answer;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
        char* content_type = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
            answer.content_type = content_type;
        answer.body = std::move(sink.body);
        return answer;
    }

    HttpClientOptions m_options;
};

}

std::expected<std::unique_ptr<TokenEndpointClient>, std::string> make_curl_client(HttpClientOptions options)
{
    std::call_once(g_curl_init, [] { g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!g_curl_ready)
        return std::unexpected(std::string("libcurl could not be initialised"));
    return std::make_unique<CurlClient>(std::move(options));
}

bool is_allowed_endpoint(std::string_view url) { return support::http::check_url(url).has_value(); }

}
