/*
 * Connects the page's store and load commands to a SessionStore. A call is looked up in kCommands,
 * its arguments are read at once, and the keyring work then runs on the blocking pool. From there
 * a shared PendingReply owns the responder and answers even if the job fails. init() picks the
 * keyring and lock, and its closures keep the store and keyring alive.
 */
#include "session_credentials/plugin.hpp"

#include "host/args.hpp"
#include "host/host_command.hpp"

#include <fmt/format.h>

namespace nuvra::session_credentials {

namespace {

// Holds a call's responder while its keyring job is queued or running. If the job never
// runs (the pool is shutting down) or ends without answering, the page still gets the
// storage_unavailable error instead of waiting for ever.
class PendingReply {
public:
    explicit PendingReply(host::Responder responder)
        : m_responder(std::move(responder))
    {
    }
    // A copy would bring a second destructor that answers for the same call.
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;
    // Runs when the last shared owner lets go, whether the job finished, threw or was dropped
    // unrun. The answered() test keeps a normal reply from being followed by an error.
    ~PendingReply()
    {
        if (!m_responder.answered()) {
            log_failure(CredentialError::StorageUnavailable);
            m_responder.error(to_json(CredentialError::StorageUnavailable));
        }
    }
    host::Responder& responder() { return m_responder; }

private:
    host::Responder m_responder;
};

void handle_store(std::shared_ptr<SessionStore> const& store, host::AppHandle& app, host::Call&& call)
{
    host::ArgReader args(call, "session_credentials_store");
    auto origin = args.string("apiOrigin");
    if (!origin)
        return call.responder.error(host::Json(origin.error()));
    auto token = args.optional_string("token");
    if (!token)
        return call.responder.error(host::Json(token.error()));

    // The responder leaves the call here, so argument errors must be answered above this line and
    // everything later must go through pending.
    auto pending = std::make_shared<PendingReply>(std::move(call.responder));
    // The job owns its strings and a share of the store, because it may run after this function
    // has returned.
    app.runtime().spawn_blocking([store, pending, origin = std::move(*origin), token = std::move(*token)] {
        try {
            // A missing token stays nullopt, which asks the store to delete the item. The view is
            // into the job's own string, which outlives this call.
            auto result = store->store(origin, token ? std::optional<std::string_view>(*token) : std::nullopt);
            if (result)
                pending->responder().null();
            else
                pending->responder().error(to_json(result.error()));
        } catch (...) {
            // PendingReply answers storage_unavailable.
        }
    });
}

void handle_load(std::shared_ptr<SessionStore> const& store, host::AppHandle& app, host::Call&& call)
{
    host::ArgReader args(call, "session_credentials_load");
    auto origin = args.string("apiOrigin");
    if (!origin)
        return call.responder.error(host::Json(origin.error()));

    auto pending = std::make_shared<PendingReply>(std::move(call.responder));
    app.runtime().spawn_blocking([store, pending, origin = std::move(*origin)] {
        try {
            // Three outcomes: an error, the saved token, or null when nothing is saved for the
            // origin.
            auto result = store->load(origin);
            if (!result)
                pending->responder().error(to_json(result.error()));
            else if (*result)
                pending->responder().ok(host::Json(**result));
            else
                pending->responder().null();
        } catch (...) {
        }
    });
}

}

namespace {

constexpr host::HostParam kStore[] = { host::required<std::string>("apiOrigin"), host::optional<std::string>("token") };
constexpr host::HostParam kLoad[] = { host::required<std::string>("apiOrigin") };

// One table serves both dispatch in init() and the declarations below, so a new command needs just
// a row here.
constexpr host::HostCommand<std::shared_ptr<SessionStore> const&, host::AppHandle&> kCommands[] = {
    { { kNamespace, "session_credentials_store", kStore }, handle_store },
    { { kNamespace, "session_credentials_load", kLoad, host::kReply<std::optional<std::string>> }, handle_load },
};
// Stops the build if two rows share a name, since a lookup by name could not tell them apart.
static_assert(host::host_command_names_differ(kCommands));

constexpr auto kCommandDecls = host::host_command_declarations(kCommands);

}

std::span<host::HostCommandDecl const> command_declarations() { return kCommandDecls; }

std::expected<host::Plugin, std::string> init(Options options)
{
    auto keyring = options.keyring ? options.keyring : std::shared_ptr<platform::Keyring>(platform::make_system_keyring());
    if (!keyring)
        return std::unexpected(std::string("session-store: no keyring available"));
    auto lock = options.lock ? options.lock : process_access_lock();
    // The keyring is copied, not moved, because the setup closure below captures it too.
    auto store = std::make_shared<SessionStore>(std::move(options.approved_origins), keyring, std::move(lock));

    host::Plugin plugin;
    plugin.name = std::string(kNamespace);
    // The page says what the keyring waits for while the desktop's unlock prompt is up.
    plugin.setup = [keyring](host::AppHandle& app) -> std::expected<void, std::string> {
        // Holds app by reference, so app must outlive the observer.
        keyring->observe_unlock_wait([&app](bool waiting) {
            host::emit<UnlockWaitEvent>(app, { waiting });
        });
        return {};
    };
    plugin.handle = [store](host::Call&& call, host::AppHandle& app) {
        // A match returns at once; call has been moved from by then and must not reach the error
        // below.
        if (auto const* row = host::find_host_command(kCommands, kNamespace, call.name))
            return row->run(store, app, std::move(call));
        call.responder.error(host::Json(fmt::format("command {} not found", call.name)));
    };
    plugin.on_event = [](host::RunEvent const&, host::AppHandle&) {};
    return plugin;
}

}
