#include "session_credentials/plugin.hpp"

#include "host/args.hpp"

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
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;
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

void handle_store(host::Call&& call, host::AppHandle& app, std::shared_ptr<SessionStore> const& store)
{
    host::ArgReader args(call, "session_credentials_store");
    auto origin = args.string("apiOrigin");
    if (!origin)
        return call.responder.error(host::Json(origin.error()));
    auto token = args.optional_string("token");
    if (!token)
        return call.responder.error(host::Json(token.error()));

    auto pending = std::make_shared<PendingReply>(std::move(call.responder));
    app.runtime().spawn_blocking([store, pending, origin = std::move(*origin), token = std::move(*token)] {
        try {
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

void handle_load(host::Call&& call, host::AppHandle& app, std::shared_ptr<SessionStore> const& store)
{
    host::ArgReader args(call, "session_credentials_load");
    auto origin = args.string("apiOrigin");
    if (!origin)
        return call.responder.error(host::Json(origin.error()));

    auto pending = std::make_shared<PendingReply>(std::move(call.responder));
    app.runtime().spawn_blocking([store, pending, origin = std::move(*origin)] {
        try {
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

std::expected<host::Plugin, std::string> init(Options options)
{
    auto keyring = options.keyring ? options.keyring : std::shared_ptr<platform::Keyring>(platform::make_system_keyring());
    if (!keyring)
        return std::unexpected(std::string("session-store: no keyring available"));
    auto lock = options.lock ? options.lock : process_access_lock();
    auto store = std::make_shared<SessionStore>(std::move(options.approved_origins), keyring, std::move(lock));

    host::Plugin plugin;
    plugin.name = std::string(kNamespace);
    // The page says what the keyring waits for while the desktop's unlock prompt is up.
    plugin.setup = [keyring](host::AppHandle& app) -> std::expected<void, std::string> {
        keyring->observe_unlock_wait([&app](bool waiting) {
            app.emit_to_page(std::string(kUnlockWaitEvent), support::json::Json { { "waiting", waiting } });
        });
        return {};
    };
    plugin.handle = [store](host::Call&& call, host::AppHandle& app) {
        if (call.name == "session_credentials_store")
            return handle_store(std::move(call), app, store);
        if (call.name == "session_credentials_load")
            return handle_load(std::move(call), app, store);
        call.responder.error(host::Json(fmt::format("command {} not found", call.name)));
    };
    plugin.on_event = [](host::RunEvent const&, host::AppHandle&) {};
    return plugin;
}

}
