#include "app/test_hooks.hpp"

#include "host/args.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace nuvra::app {

#ifdef NUVRA_TEST_HOOKS

namespace {

std::uint64_t u64_arg(host::Call const& call, char const* key, std::uint64_t fallback)
{
    auto const* json = std::get_if<host::Json>(&call.payload);
    if (!json || !json->is_object() || !json->contains(key))
        return fallback;
    return support::json::as_u64((*json)[key]).value_or(fallback);
}

void handle(host::Call&& call, host::AppHandle& app)
{
    std::string command = call.name;
    if (command == "stream") {
        // {onMessage: channel, count, size}: sends count messages {i, pad} of about size bytes.
        auto channel = host::ArgReader(call, "stream").channel("onMessage");
        if (!channel)
            return call.responder.error(host::Json(channel.error()));
        auto count = u64_arg(call, "count", 10);
        auto size = u64_arg(call, "size", 0);
        auto interval_ms = u64_arg(call, "intervalMs", 0);
        auto shared = std::make_shared<host::Channel>(std::move(*channel));
        app.runtime().spawn_blocking([shared, count, size, interval_ms, responder = std::make_shared<host::Responder>(std::move(call.responder))] {
            std::uint64_t sent = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                auto sent_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
                if (!shared->send(host::Json { { "i", i }, { "pad", std::string(size, 'x') }, { "t", sent_us } }))
                    break;
                ++sent;
                if (interval_ms)
                    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
            }
            shared->release();
            responder->ok(host::Json(sent));
        });
        return;
    }
    if (command == "sleep") {
        auto ms = u64_arg(call, "ms", 1000);
        app.runtime().spawn_blocking([ms, responder = std::make_shared<host::Responder>(std::move(call.responder))] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            responder->ok(host::Json(ms));
        });
        return;
    }
    if (command == "sync_sleep") {
        // On the serial command thread, like every synchronous command: {ms, tag} answers tag.
        auto ms = u64_arg(call, "ms", 0);
        auto const* json = std::get_if<host::Json>(&call.payload);
        host::Json tag = json && json->contains("tag") ? (*json)["tag"] : host::Json(nullptr);
        app.runtime().post_command([ms, tag, responder = std::make_shared<host::Responder>(std::move(call.responder))] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            responder->ok(tag);
        });
        return;
    }
    if (command == "note") {
        // {text}: appends the text to $NUVRA_TEST_NOTES and stderr; answers how many times
        // that text has been noted in this file (across restarts of the process).
        auto const* json = std::get_if<host::Json>(&call.payload);
        std::string text = json && json->contains("text") && (*json)["text"].is_string() ? (*json)["text"].get<std::string>() : "";
        std::fprintf(stderr, "note: %s\n", text.c_str());
        std::fflush(stderr);
        std::uint64_t count = 1;
        if (char const* path = std::getenv("NUVRA_TEST_NOTES")) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                count += line == text ? 1 : 0;
            std::ofstream(path, std::ios::app) << text << '\n';
        }
        return call.responder.ok(host::Json(count));
    }
    if (command == "echo_bytes") {
        if (auto const* bytes = std::get_if<host::Bytes>(&call.payload))
            return call.responder.bytes(*bytes);
        return call.responder.ok(std::get<host::Json>(call.payload));
    }
    call.responder.error(host::Json("unknown test hook"));
}

}

std::optional<std::string> test_page_script()
{
    char const* enabled = std::getenv("NUVRA_TEST_HOOKS");
    char const* script = std::getenv("NUVRA_TEST_PAGE_SCRIPT");
    if (!enabled || std::string_view(enabled) != "1" || !script)
        return std::nullopt;
    // Runs once the page's document exists, for whole-program tests without a driver.
    return std::string("document.addEventListener('DOMContentLoaded', () => {") + script + "});";
}

std::optional<host::Plugin> test_hooks_plugin()
{
    char const* enabled = std::getenv("NUVRA_TEST_HOOKS");
    if (!enabled || std::string_view(enabled) != "1")
        return std::nullopt;
    return host::Plugin { std::string(kTestHooksNamespace), nullptr, handle, nullptr };
}

#else

std::optional<host::Plugin> test_hooks_plugin() { return std::nullopt; }
std::optional<std::string> test_page_script() { return std::nullopt; }

#endif

}
