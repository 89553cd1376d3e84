/*
 * Serves the page's update calls: looks for a newer release, downloads and verifies it, installs
 * it, and drops what the page no longer needs. A call enters through handle, which finds its row
 * in kCommands; the row's function reads the arguments, hands network and disk work to the
 * blocking pool and answers through the responder. What outlives a call sits in Shared: one
 * Updater, one table of numbered handles and the install lock. The page first gets a rid from
 * check, passes it to download, and then passes both rids to install.
 */
#include "updater/plugin.hpp"

#include "host/app_config.hpp"
#include "host/args.hpp"
#include "host/host_command.hpp"
#include "support/executable_path.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

namespace nuvra::updater {

namespace {

auto logger() { return support::log::get("nuvra::updater"); }

// Handles the page holds: found updates and verified bytes.
class HandleTable {
public:
    using Entry = std::variant<std::shared_ptr<Update const>, std::shared_ptr<VerifiedArchive const>>;

    // Both kinds of entry draw from one counter that starts at 1, so the first update may be 1 and
    // its archive 2. Closing an entry does not give its number to the next one.
    std::uint32_t add(Entry entry)
    {
        std::lock_guard lock(m_mutex);
        auto rid = m_next++;
        m_entries.emplace(rid, std::move(entry));
        return rid;
    }
    // Gives null both for an unknown rid and for one of the other kind: if 1 is an update and 2 an
    // archive, asking for the update 2 finds nothing. The caller gets its own shared pointer, so a
    // close during its work does not take the object away.
    template<typename T>
    std::shared_ptr<T const> get(std::uint32_t rid) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(rid);
        if (it == m_entries.end())
            return nullptr;
        auto const* value = std::get_if<std::shared_ptr<T const>>(&it->second);
        return value ? *value : nullptr;
    }
    // Drops only the table's reference. A task still holding the object keeps it alive, and an
    // archive's file is deleted when the last holder lets go. False means the rid was not in the
    // table.
    bool close(std::uint32_t rid)
    {
        std::lock_guard lock(m_mutex);
        return m_entries.erase(rid) > 0;
    }

private:
    mutable std::mutex m_mutex;
    std::uint32_t m_next { 1 };
    std::map<std::uint32_t, Entry> m_entries;
};

// Held by shared pointer in both plugins and in each task on the pool, so a task that outlasts its
// call still has the updater and the table.
struct Shared {
    std::shared_ptr<Updater> updater;
    HandleTable handles;
    std::mutex install_mutex; // installs never overlap
};

std::expected<std::uint32_t, std::string> read_rid(host::Call const& call, std::string_view command, std::string_view key)
{
    auto const* payload = std::get_if<host::Json>(&call.payload);
    host::ArgReader args(call, command);
    if (!payload || !payload->is_object() || !payload->contains(key))
        return std::unexpected(args.invalid(key, "missing"));
    auto value = support::json::as_u64((*payload)[std::string(key)]);
    // The range is checked before the cast, which would otherwise wrap: 4294967297 would become 1
    // and name some other handle. 4294967295 is the largest value let through.
    if (!value || *value > 0xffffffffu)
        return std::unexpected(args.invalid(key, "expected a resource id"));
    return static_cast<std::uint32_t>(*value);
}

// Each callback keeps the channel alive through its copy of send. The result of a send is dropped,
// so a page that no longer listens does not stop the download.
DownloadEvents channel_events(std::shared_ptr<host::Channel> channel)
{
    auto send = [channel](DownloadMessage const& message) { (void)channel->send(support::wire::to_json(message)); };
    DownloadEvents events;
    // content_length is an optional within an optional: an unknown length sets the outer one and
    // leaves the inner empty, so the page sees contentLength as null and not as missing.
    events.started = [send](std::optional<std::uint64_t> length) {
        send({ .event = "Started", .data = DownloadMessageData { .content_length = length } });
    };
    events.progress = [send](std::uint64_t chunk) { send({ .event = "Progress", .data = DownloadMessageData { .chunk_length = chunk } }); };
    events.finished = [send] { send({ .event = "Finished" }); };
    return events;
}

std::expected<void, std::string> install_now(Shared& shared, Update const& update, VerifiedArchive const& archive)
{
    // A second install waits here, on its pool thread, until the first has ended, whichever
    // command started it.
    std::lock_guard lock(shared.install_mutex);
    auto installed = shared.updater->install(update, archive);
    if (installed)
        logger()->info("update {} installed over {}", update.version, shared.updater->settings().executable.string());
    else
        logger()->error("update {} was not installed: {}", update.version, installed.error());
    return installed;
}

void updater_check(std::shared_ptr<Shared> const& shared, host::AppHandle& app, host::Call&& call)
{
    auto timeout = std::chrono::milliseconds(30000);
    if (auto const* payload = std::get_if<host::Json>(&call.payload); payload && payload->is_object() && payload->contains("timeout")) {
        auto value = support::json::as_u64((*payload)["timeout"]);
        if (!value)
            return call.responder.error(host::Json(host::ArgReader(call, "check").invalid("timeout", "expected milliseconds")));
        // Held between 1 ms and five minutes: 0 becomes 1 and 600000 becomes 300000.
        timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(*value, 1, 300000));
    }
    app.runtime().spawn_blocking([shared, timeout, responder = std::make_shared<host::Responder>(std::move(call.responder))] {
        auto found = shared->updater->check(timeout);
        if (!found) {
            logger()->warn("update check failed: {}", found.error());
            return responder->error(host::Json(found.error()));
        }
        if (!*found) {
            logger()->info("no update newer than {}", shared->updater->settings().current_version);
            return responder->null();
        }
        auto update = std::make_shared<Update const>(std::move(**found));
        auto rid = shared->handles.add(update);
        logger()->info("update {} available", update->version);
        responder->ok(support::wire::to_json(FoundUpdate { rid, update->current_version, update->version,
            update->date.empty() ? std::nullopt : std::optional(update->date), update->body }));
    });
}

// Common to both download commands; and_install decides what becomes of the verified archive. Bad
// arguments and unknown rids are answered at once, before any task is started.
void download(std::shared_ptr<Shared> const& shared, host::AppHandle& app, host::Call&& call, std::string_view command, bool and_install)
{
    auto rid = read_rid(call, command, "rid");
    if (!rid)
        return call.responder.error(host::Json(rid.error()));
    auto channel = host::ArgReader(call, command).channel("onEvent");
    if (!channel)
        return call.responder.error(host::Json(channel.error()));
    auto update = shared->handles.get<Update>(*rid);
    if (!update)
        return call.responder.error(host::Json(fmt::format("no update has the resource id {}", *rid)));
    app.runtime().spawn_blocking([shared, update, and_install, channel = std::make_shared<host::Channel>(std::move(*channel)),
                                     responder = std::make_shared<host::Responder>(std::move(call.responder))] {
        auto archive = shared->updater->download(*update, channel_events(channel));
        channel->release();
        if (!archive) {
            logger()->error("update {} download refused: {}", update->version, archive.error());
            return responder->error(host::Json(archive.error()));
        }
        logger()->info("update {} downloaded and verified ({} bytes)", update->version, archive->size);
        if (and_install) {
            auto installed = install_now(*shared, *update, *archive);
            return installed ? responder->null() : responder->error(host::Json(installed.error()));
        }
        // Without and_install the table takes the archive over, and its file stays on disk until
        // install or close removes the entry.
        auto bytes_rid = shared->handles.add(std::make_shared<VerifiedArchive const>(std::move(*archive)));
        responder->ok(host::Json(bytes_rid));
    });
}

void updater_download(std::shared_ptr<Shared> const& shared, host::AppHandle& app, host::Call&& call)
{
    download(shared, app, std::move(call), "download", false);
}

void updater_download_and_install(std::shared_ptr<Shared> const& shared, host::AppHandle& app, host::Call&& call)
{
    download(shared, app, std::move(call), "download_and_install", true);
}

void updater_install(std::shared_ptr<Shared> const& shared, host::AppHandle& app, host::Call&& call)
{
    auto rid = read_rid(call, "install", "rid");
    if (!rid)
        return call.responder.error(host::Json(rid.error()));
    auto bytes_rid = read_rid(call, "install", "bytesRid");
    if (!bytes_rid)
        return call.responder.error(host::Json(bytes_rid.error()));
    auto update = shared->handles.get<Update>(*rid);
    if (!update)
        return call.responder.error(host::Json(fmt::format("no update has the resource id {}", *rid)));
    // Only bytes that download verified ever enter the table.
    auto archive = shared->handles.get<VerifiedArchive>(*bytes_rid);
    if (!archive)
        return call.responder.error(host::Json(fmt::format("no verified download has the resource id {}", *bytes_rid)));
    // The task's own pointers keep update and archive alive even if the page closes either rid
    // while the install waits or runs.
    app.runtime().spawn_blocking([shared, update, archive, rid = *rid, bytes_rid = *bytes_rid,
                                     responder = std::make_shared<host::Responder>(std::move(call.responder))] {
        auto installed = install_now(*shared, *update, *archive);
        // The bytes are spent either way; the update handle goes once installed.
        shared->handles.close(bytes_rid);
        // After a failure the update's rid is left in the table, so the page can download again
        // without another check.
        if (!installed)
            return responder->error(host::Json(installed.error()));
        shared->handles.close(rid);
        responder->null();
    });
}

// Takes the rid of an update or of an archive. Closing the same rid twice is an error the second
// time, as is closing an archive's rid after install has used it.
void resources_close(std::shared_ptr<Shared> const& shared, host::AppHandle&, host::Call&& call)
{
    auto rid = read_rid(call, "close", "rid");
    if (!rid)
        return call.responder.error(host::Json(rid.error()));
    if (!shared->handles.close(*rid))
        return call.responder.error(host::Json(fmt::format("no resource has the id {}", *rid)));
    call.responder.null();
}

constexpr host::HostParam kCheck[] = { host::optional<std::uint64_t>("timeout") };
constexpr host::HostParam kDownload[] = { host::required<std::uint64_t>("rid"), host::channel<DownloadMessage>("onEvent") };
constexpr host::HostParam kInstall[] = { host::required<std::uint64_t>("rid"), host::required<std::uint64_t>("bytesRid") };
constexpr host::HostParam kClose[] = { host::required<std::uint64_t>("rid") };

// One table serves both the lookup in handle and the declarations given out by
// command_declarations, so a row added here is declared and reachable at once.
constexpr host::HostCommand<std::shared_ptr<Shared> const&, host::AppHandle&> kCommands[] = {
    { { "updater", "check", kCheck, host::kReply<std::optional<FoundUpdate>> }, updater_check },
    { { "updater", "download", kDownload, host::kReply<std::uint32_t> }, updater_download },
    { { "updater", "download_and_install", kDownload }, updater_download_and_install },
    { { "updater", "install", kInstall }, updater_install },
    { { "resources", "close", kClose }, resources_close },
};
static_assert(host::host_command_names_differ(kCommands));

constexpr auto kCommandDecls = host::host_command_declarations(kCommands);

// A namespace's calls through its rows; a name without one is not found.
void handle(std::string_view ns, std::shared_ptr<Shared> const& shared, host::Call&& call, host::AppHandle& app)
{
    if (auto const* row = host::find_host_command(kCommands, ns, call.name))
        return row->run(shared, app, std::move(call));
    call.responder.error(host::Json(fmt::format("Command plugin:{}|{} not found", ns, call.name)));
}

}

std::expected<Settings, std::string> settings_of_this_build()
{
    auto const& config = host::app_config();
    Settings settings;
    if (!config.updater.endpoints.empty())
        settings.endpoint = config.updater.endpoints.front();
    settings.pubkey_setting = config.updater.pubkey;
    settings.current_version = config.version;
    // An unreadable path is logged and not returned as an error, so looking for updates still
    // works. The install kind is derived from the path and then keeps its default.
    auto executable = support::current_executable_path();
    if (!executable)
        logger()->warn("the executable's path could not be read; updates cannot be installed: {}", executable.error());
    else
        settings.executable = *executable;
    if (executable)
        settings.install_kind = install_location::install_kind_of(*executable);
#ifdef NUVRA_TEST_HOOKS
    // Tests stand a stub in for the administrator prompt.
    if (char const* pkexec = std::getenv("NUVRA_TEST_PKEXEC"); pkexec && *pkexec)
        settings.pkexec = pkexec;
#endif
    logger()->info("install kind: {}", settings.install_kind == install_location::InstallKind::Package ? "package" : "user folder");
    return settings;
}

std::span<host::HostCommandDecl const> command_declarations() { return kCommandDecls; }

std::expected<std::vector<host::Plugin>, std::string> init(Settings settings, std::shared_ptr<support::http::Transport> transport)
{
    auto shared = std::make_shared<Shared>();
    shared->updater = NUVRA_TRY_VALUE(Updater::create(std::move(settings), std::move(transport)));
    // Both handlers capture the same Shared, so the close command can drop what the updater
    // commands stored. ns is a view of a string literal and stays valid for the handlers' whole
    // life.
    std::vector<host::Plugin> plugins;
    for (std::string_view ns : { "updater", "resources" })
        plugins.push_back(host::Plugin {
            std::string(ns), {}, [ns, shared](host::Call&& call, host::AppHandle& app) { handle(ns, shared, std::move(call), app); }, {} });
    return plugins;
}

}
