/*
 * Runs the app's commands without a window, taking one JSON call per non-empty line of stdin and
 * printing the answers as lines on stdout. A reader thread parses the lines and posts the calls to
 * the main loop, where route_call takes them; replies come back through a responder into Output.
 * Output prints answers in the order of the calls even when they finish out of order, while
 * channel messages go out at once. When stdin ends, the reader waits for the outstanding answers
 * and then posts the exit.
 */
#include "app/command_harness.hpp"

#include "app/test_hooks.hpp"

#include "app/context_thread.hpp"
#include "app/headless_app.hpp"
#include "app/quit_guard.hpp"
#include "app/startup.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <string>
#include <thread>

namespace nuvra::app {

namespace {

using host::Json;

std::string base64_encode(host::Bytes const& bytes)
{
    // Four characters for each started group of three bytes, so 5 bytes need 8. EVP_EncodeBlock
    // also writes a closing NUL, which lands on the string's own terminator and is not counted in
    // n.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<host::Bytes> base64_decode(std::string const& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    host::Bytes out(3 * text.size() / 4);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, which have to be cut off: "QQ==" gives n = 3,
    // loses 2 and leaves the single byte 0x41.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1
                                                                         : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Serialises every output line, and holds answers back until the earlier calls answered.
class Output {
public:
    // Prints without regard to held answers, so a channel message can appear before the answer of
    // an earlier call.
    void line(std::string const& text)
    {
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    std::uint64_t next_call()
    {
        std::lock_guard lock(m_mutex);
        return m_next_call++;
    }

    // An early answer waits in m_pending until the one that fills the gap releases it. If call 1
    // answers before call 0, nothing is printed until 0 arrives; then both go out and
    // m_next_answer becomes 2. A number that is never answered holds back all later ones.
    void answer(std::uint64_t sequence, std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_pending[sequence] = std::move(text);
        while (!m_pending.empty() && m_pending.begin()->first == m_next_answer) {
            auto& out = m_pending.begin()->second;
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fputc('\n', stdout);
            m_pending.erase(m_pending.begin());
            ++m_next_answer;
        }
        std::fflush(stdout);
        m_cv.notify_all();
    }

    // Call it after the last next_call(): m_next_call is then fixed, and equality means that
    // nothing is outstanding. With no calls at all it returns at once.
    void wait_all_answered()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_next_answer == m_next_call; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_next_call { 0 };
    std::uint64_t m_next_answer { 0 };
    std::map<std::uint64_t, std::string> m_pending;
};

class LineChannelHub final : public host::ChannelHub {
public:
    explicit LineChannelHub(Output& out)
        : m_out(out)
    {
    }
    bool deliver(std::uint64_t, std::uint64_t channel_id, std::uint64_t index, std::string json) override
    {
        // The message is pasted in unquoted, so it must already be valid JSON text.
        m_out.line(fmt::format(R"({{"channel":{},"index":{},"message":{}}})", channel_id, index, json));
        return true;
    }
    void end(std::uint64_t, std::uint64_t channel_id, std::uint64_t index) override
    {
        m_out.line(fmt::format(R"({{"channel":{},"index":{},"end":true}})", channel_id, index));
    }

private:
    Output& m_out;
};

// The key tells the caller how to read the value; bytes travel as base64 because JSON cannot carry
// them raw.
std::string reply_line(host::Reply const& reply)
{
    return std::visit(
        [](auto const& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, host::ReplyJson>)
                return support::json::dump(Json { { "ok", r.value } });
            else if constexpr (std::is_same_v<R, host::ReplyBytes>)
                return support::json::dump(Json { { "ok_bytes", base64_encode(r.bytes) } });
            else
                return support::json::dump(Json { { "err", r.value } });
        },
        reply);
}

}

int run_command_harness()
{
    support::log::configure_from_environment();
    // Writing to a closed pipe then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    arm_store_kill_point();
    auto assembly = assemble();
    if (!assembly) {
        std::fprintf(stderr, "%s\n", assembly.error().c_str());
        return 101;
    }
    auto context = build_on_context_thread<Context>([] { return build_context(); });
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }
    assembly->grants = std::move(context->grants);

    auto runtime = std::make_shared<host::Runtime>();
    HeadlessApp app(assembly->states, runtime);
    // The first plugin that fails ends the run. Returning here is possible because the reader
    // thread does not exist yet; destroying it unjoined would terminate the process.
    for (auto& plugin : assembly->plugins)
        if (plugin.setup)
            if (auto ok = plugin.setup(app); !ok) {
                std::fprintf(stderr, "plugin %s failed to set up: %s\n", plugin.name.c_str(), ok.error().c_str());
                return 101;
            }
    setup_hook(app);

    Output out;
    auto hub = std::make_shared<LineChannelHub>(out);

    // Lines are read on their own thread; calls are routed on "main", like the window's.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty())
                continue;
            // Taken before parsing, so a malformed line also gets its answer in its own place;
            // blank lines use no number.
            auto sequence = out.next_call();
            host::Call call;
            call.channels = hub;
            call.page_generation = 0;
            call.responder = host::Responder([&out, sequence](host::Reply reply) { out.answer(sequence, reply_line(reply)); });
            auto parsed = support::json::parse(line, support::json::Duplicates::Allow);
            if (!parsed) {
                call.responder.error(Json(fmt::format("harness: the line is not JSON: {}", parsed.error())));
                continue;
            }
            if (!parsed->is_object() || !(*parsed).contains("cmd") || !(*parsed)["cmd"].is_string()) {
                call.responder.error(Json("harness: each line must be an object with a string \"cmd\""));
                continue;
            }
            call.name = (*parsed)["cmd"].get<std::string>();
            // A body_base64 member wins over args, and headers are read only beside it.
            if (parsed->contains("body_base64")) {
                auto const& body = (*parsed)["body_base64"];
                auto bytes = body.is_string() ? base64_decode(body.get<std::string>()) : std::nullopt;
                if (!bytes) {
                    call.responder.error(Json("harness: body_base64 is not base64"));
                    continue;
                }
                call.payload = std::move(*bytes);
                if (parsed->contains("headers") && (*parsed)["headers"].is_object())
                    for (auto const& [name, value] : (*parsed)["headers"].items())
                        if (value.is_string())
                            call.headers.add(name, value.get<std::string>());
            } else {
                call.payload = parsed->contains("args") ? (*parsed)["args"] : Json::object();
            }
            // Shared ownership keeps the posted lambda copyable; the call is moved out when it
            // runs, so it may run only once.
            auto shared = std::make_shared<host::Call>(std::move(call));
            app.post_to_main([&app, &assembly, shared] { route_call(app, *assembly, nullptr, std::move(*shared)); });
        }
        // Without this wait the exit could overtake calls that have not answered yet.
        out.wait_all_answered();
        app.post_to_main([&app, &assembly] {
            host::RunEvent event { host::RunEventKind::Exit, {}, std::nullopt };
            for (auto& plugin : assembly->plugins)
                if (plugin.on_event)
                    plugin.on_event(event, app);
            finish_captures_before_exit(app);
            app.exit(0);
        });
    });
    int code = app.run_until_exit();
    // The reader uses this function's locals by reference, so it must finish before they are
    // destroyed.
    reader.join();
    return code;
}

}
