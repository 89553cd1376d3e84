/*
 * Gives test builds a plugin the page can call and three switches read from the environment; other
 * builds get versions that do nothing. In test builds everything here stays off unless
 * NUVRA_TEST_HOOKS is "1" at run time. Plugin calls enter through handle, which answers short ones
 * at once and hands those that sleep or wait to the runtime together with their responder. Gate
 * calls meet in one process-wide log under a single mutex. Separately, a file system layer can
 * kill the process during a store write or after a rename; it tracks only files opened once it is
 * installed, so arming comes before store use.
 */
#include "app/test_hooks.hpp"

#include "recording_shared/store_file_system.hpp"
#include "host/args.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <csignal>
#include <filesystem>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <set>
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

// A missing key or a value that is not a string gives the empty string, which gate_wait takes as
// "no gate".
std::string text_arg(host::Call const& call, char const* key)
{
    auto const* json = std::get_if<host::Json>(&call.payload);
    return json && json->contains(key) && (*json)[key].is_string() ? (*json)[key].get<std::string>() : std::string();
}

// Gates that show the order in which synchronous calls run, without timing:
//   gate_wait {tag, gate?}  on the command thread: logs "start:<tag>", waits for the gate
//                           (if named, at most 20 s), logs "end:<tag>"; answers {tag, opened}
//   gate_open {gate, after} on the blocking pool: once "start:<after>" is logged, opens the
//                           gate; answers whether that start was seen
//   gate_events             the log so far, then clears it
struct Gates {
    std::mutex mutex;
    // Serves both waits, for a logged start and for an opened gate, so wakers use notify_all:
    // notify_one could wake a waiter whose own condition is still false.
    std::condition_variable changed;
    std::vector<std::string> events;
    std::set<std::string> open;
};

// Bounds both waits, so a test whose other half never arrives gets an answer instead of blocking a
// thread for good.
constexpr std::chrono::seconds kLimit { 20 };

// Built on first use and kept until the process exits, so the references captured by posted work
// stay valid after the call returns.
Gates& gate_state()
{
    static Gates gates;
    return gates;
}

// Example: wait {a, gate g}, wait {b}, open {g, after a}. If the waits run one after the other,
// the log reads start:a, end:a, start:b, end:b; a start:b before end:a shows that they overlapped.
void gates(std::string const& command, host::Call&& call, host::AppHandle& app)
{
    auto responder = std::make_shared<host::Responder>(std::move(call.responder));
    auto& g = gate_state();
    if (command == "gate_wait") {
        app.runtime().post_command([&g, responder, tag = text_arg(call, "tag"), gate = text_arg(call, "gate")] {
            std::unique_lock lock(g.mutex);
            g.events.push_back("start:" + tag);
            g.changed.notify_all();
            // The wait gives up the mutex, which lets gate_open get in. A gate opened earlier
            // passes at once, since it stays open until gate_events clears the set. After a
            // timeout the end is still logged and opened is false.
            bool opened = gate.empty() || g.changed.wait_for(lock, kLimit, [&] { return g.open.contains(gate); });
            g.events.push_back("end:" + tag);
            lock.unlock();
            responder->ok(host::Json { { "tag", tag }, { "opened", opened } });
        });
    } else if (command == "gate_open") {
        app.runtime().spawn_blocking([&g, responder, gate = text_arg(call, "gate"), after = text_arg(call, "after")] {
            std::unique_lock lock(g.mutex);
            bool seen = g.changed.wait_for(lock, kLimit, [&] { return std::ranges::find(g.events, "start:" + after) != g.events.end(); });
            // Opened even when the awaited start never came, so a waiter is not held up further;
            // the answer tells the two cases apart.
            g.open.insert(gate);
            g.changed.notify_all();
            lock.unlock();
            responder->ok(host::Json(seen));
        });
    } else {
        std::lock_guard lock(g.mutex);
        host::Json events(std::exchange(g.events, {}));
        g.open.clear();
        responder->ok(events);
    }
}

void handle(host::Call&& call, host::AppHandle& app)
{
    // route_call has already cut the namespace off, so this is the bare command name.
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
                    std::chrono::system_clock::now().time_since_epoch())
                                   .count();
                // A failed send ends the stream early, and the answer counts only what went out: a
                // failure at i = 3 answers 3.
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
    if (command == "gate_wait" || command == "gate_open" || command == "gate_events")
        return gates(command, std::move(call), app);
    if (command == "note") {
        // {text}: appends the text to $NUVRA_TEST_NOTES and stderr; answers how many times
        // that text has been noted in this file (across restarts of the process).
        auto const* json = std::get_if<host::Json>(&call.payload);
        std::string text = json && json->contains("text") && (*json)["text"].is_string() ? (*json)["text"].get<std::string>() : "";
        std::fprintf(stderr, "note: %s\n", text.c_str());
        std::fflush(stderr);
        // Starts at 1 for this note, because the file is read before the text is appended: two
        // earlier equal lines answer 3. Without the variable or an existing file the answer is 1.
        // A text containing a line break never equals a single line, so it also answers 1.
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

namespace {

// With kind "manifest", m_what is the status whose write is cut short; with "renamed" it is the
// file name whose arrival triggers the kill. Other kinds pass everything through.
class KillingFileSystem : public recording_shared::StoreFileSystem {
public:
    KillingFileSystem(std::string kind, std::string what)
        : m_kind(std::move(kind))
        , m_what(std::move(what))
    {
    }

    int open(char const* path, int flags, mode_t mode) override
    {
        int fd = recording_shared::StoreFileSystem::open(path, flags, mode);
        // The trailing dot matters: "manifest.json.1" is tracked, "manifest.json" itself is not.
        if (fd >= 0 && m_kind == "manifest" && std::filesystem::path(path).filename().string().starts_with("manifest.json.")) {
            std::lock_guard lock(m_mutex);
            m_manifest_fds[fd] = true;
        }
        return fd;
    }

    ssize_t write(int fd, void const* data, std::size_t size) override
    {
        bool manifest = false;
        {
            std::lock_guard lock(m_mutex);
            manifest = m_manifest_fds.contains(fd);
        }
        std::string_view bytes(static_cast<char const*>(data), size);
        // The status must appear whole, without spaces around the colon, within one write. Of 200
        // bytes, 100 reach the file before SIGKILL, which cannot be caught, so no clean-up code
        // runs.
        if (manifest && bytes.find("\"status\":\"" + m_what + "\"") != std::string_view::npos) {
            (void)recording_shared::StoreFileSystem::write(fd, data, size / 2);
            std::raise(SIGKILL);
        }
        return recording_shared::StoreFileSystem::write(fd, data, size);
    }

    int close(int fd) override
    {
        {
            std::lock_guard lock(m_mutex);
            // Forgotten before the real close: once closed, the number can be reused by another
            // thread's open, and erasing later would drop that new file's entry.
            m_manifest_fds.erase(fd);
        }
        return recording_shared::StoreFileSystem::close(fd);
    }

    int rename(char const* from, char const* to) override
    {
        int rc = recording_shared::StoreFileSystem::rename(from, to);
        // Checked after the real rename succeeded, so the new name is in place when the process
        // dies.
        if (rc == 0 && m_kind == "renamed" && std::filesystem::path(to).filename() == m_what)
            std::raise(SIGKILL);
        return rc;
    }

private:
    std::string m_kind;
    std::string m_what;
    std::mutex m_mutex;
    std::map<int, bool> m_manifest_fds;
};

}

void arm_store_kill_point()
{
    char const* enabled = std::getenv("NUVRA_TEST_HOOKS");
    char const* point = std::getenv("NUVRA_TEST_KILL_AT");
    if (!enabled || std::string_view(enabled) != "1" || !point)
        return;
    std::string_view text(point);
    // Splits at the first colon: "renamed:a:b" gives kind "renamed" and name "a:b". Without a
    // colon nothing is installed.
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return;
    // Lives for the process, like the layer it replaces.
    static KillingFileSystem layer { std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)) };
    // Declared after the layer, so it is destroyed first and never outlives what it points to.
    // Being static, both are set up once; later calls change nothing.
    static recording_shared::ScopedStoreFileSystem installed { layer };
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

std::uint32_t test_hand_over_seconds()
{
    char const* enabled = std::getenv("NUVRA_TEST_HOOKS");
    char const* text = std::getenv("NUVRA_TEST_HAND_OVER_SECONDS");
    if (!enabled || std::string_view(enabled) != "1" || !text)
        return 0;
    std::uint32_t seconds = 0;
    std::string_view const value(text);
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole text must be a number from 1 to 30: "12" gives 12, while "12s", "", "0", "31" and
    // an overflowing value all give 0, the same as unset.
    if (error != std::errc {} || end != value.data() + value.size() || seconds < 1 || seconds > 30)
        return 0;
    return seconds;
}

std::optional<host::Plugin> test_hooks_plugin()
{
    char const* enabled = std::getenv("NUVRA_TEST_HOOKS");
    if (!enabled || std::string_view(enabled) != "1")
        return std::nullopt;
    // The null members are the setup and event callbacks, which the host's loops skip. Returning a
    // plugin also makes assemble set test_hooks, which lets route_call pass this namespace without
    // a grant.
    return host::Plugin { std::string(kTestHooksNamespace), nullptr, handle, nullptr };
}

#else

std::optional<host::Plugin> test_hooks_plugin()
{
    return std::nullopt;
}
std::optional<std::string> test_page_script() { return std::nullopt; }
void arm_store_kill_point() { }
std::uint32_t test_hand_over_seconds() { return 0; }

#endif

}
