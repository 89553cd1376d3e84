#include "app/test_hooks.hpp"

#include "host/args.hpp"

#include <chrono>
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
        auto shared = std::make_shared<host::Channel>(std::move(*channel));
        app.runtime().spawn_blocking([shared, count, size, responder = std::make_shared<host::Responder>(std::move(call.responder))] {
            std::uint64_t sent = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!shared->send(host::Json { { "i", i }, { "pad", std::string(size, 'x') } }))
                    break;
                ++sent;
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
    if (command == "echo_bytes") {
        if (auto const* bytes = std::get_if<host::Bytes>(&call.payload))
            return call.responder.bytes(*bytes);
        return call.responder.ok(std::get<host::Json>(call.payload));
    }
    call.responder.error(host::Json("unknown test hook"));
}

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

#endif

}
