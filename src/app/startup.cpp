#include "app/startup.hpp"

#include "app/commands.hpp"
#include "app/host_namespaces.hpp"
#include "app/managed_states.hpp"
#include "app/quit_guard.hpp"
#include "app/test_hooks.hpp"
#include "document_export/document_format.hpp"
#include "audio_v3/recording/startup_purge.hpp"
#include "legacy_recording/store_recovery.hpp"
#include "google_oauth/attempt.hpp"
#include "google_oauth/plugin.hpp"
#include "session_credentials/plugin.hpp"
#include "updater/plugin.hpp"
#include "host/assets.hpp"
#include "host/gtk/save_panel.hpp"
#include "host/gtk/system.hpp"
#include "host/opener_scope.hpp"
#include "support/app_data_dir.hpp"
#include "support/executable_path.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <fmt/format.h>
#include <cstring>
#include <span>
#include <utility>
#include <unistd.h>

namespace nuvra::app {

namespace generated {
extern unsigned char const kWindowIcon[];
extern std::size_t const kWindowIconSize;
extern std::span<std::pair<unsigned char const*, std::size_t> const> const kWindowIconPngs;
}

namespace {

auto logger() { return support::log::get("nuvra::app"); }

// The host's own namespaces besides the program's plugins.
bool is_host_namespace(std::string_view ns)
{
    return ns == "accessibility" || ns == "event" || ns == "window" || ns == "app" || ns == "dialog" || ns == "process" || ns == "opener";
}

}

void route_call(host::AppHandle& app, Assembly& assembly, HostNamespaceHandler const& host_namespaces, host::Call&& call)
{
    std::string_view name(call.name);
    if (!name.starts_with("plugin:")) {
        if (assembly.dispatcher->dispatch_command(app, std::move(call)))
            return;
        auto text = not_found_text(call.name);
        return call.responder.error(host::Json(text));
    }

    auto rest = name.substr(7);
    auto bar = rest.find('|');
    std::string ns(rest.substr(0, bar));
    std::string command(bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1)));
    // Namespace commands run only when granted to "main" on the app origin; every call of
    // this window's page is on the app origin (navigation elsewhere is refused). The test
    // namespace exists only in test builds run with NUVRA_TEST_HOOKS=1.
#ifdef NUVRA_TEST_HOOKS
    bool const ungranted_test_call = ns == kTestHooksNamespace && assembly.test_hooks;
#else
    bool const ungranted_test_call = false;
#endif
    if (!ungranted_test_call) {
        auto grant = assembly.grants.check(name, host::CallContext { "main", true });
        if (!grant)
            return call.responder.error(host::Json(grant.error()));
    }
    if (is_host_namespace(ns) && host_namespaces) {
        if (host_namespaces(ns, command, call))
            return;
    }
    for (auto& plugin : assembly.plugins) {
        if (plugin.name == ns && plugin.handle) {
            call.name = command;
            plugin.handle(std::move(call), app);
            return;
        }
    }
    auto text = not_found_text(call.name);
    call.responder.error(host::Json(text));
}

namespace {

// The window requests of a second launch, over the GTK host.
class HostWindowRequests final : public MainWindowRequests {
public:
    explicit HostWindowRequests(host::gtk::WebViewHost& host)
        : m_host(host)
    {
    }
    bool exists() override { return m_host.has_window("main"); }
    bool unminimize() override { return m_host.unminimize_window("main"); }
    bool show() override { return m_host.show_window("main"); }
    bool set_focus(std::string const& activation_token) override { return m_host.focus_window("main", activation_token); }

private:
    host::gtk::WebViewHost& m_host;
};

}

std::expected<Assembly, std::string> assemble()
{
    Assembly assembly;
    assembly.states = std::make_shared<host::StateRegistry>();
    assembly.window_host = std::make_shared<WindowHostSlot>();

    // 2, 3: the program's namespaces. Their settings come from the compiled configuration,
    // which the context step validates again (its failure ends start-up there).
    auto const& deployment = host::compiled_app_config().deployment;
    session_credentials::ApprovedOrigins origins(deployment.approved_api_origins);
    auto store = session_credentials::init({ origins });
    if (!store)
        return std::unexpected(fmt::format("valid plugin: {}", store.error()));
    assembly.plugins.push_back(std::move(*store));

    google_oauth::Settings oauth_settings { origins, deployment.google_client_id, deployment.google_client_secret };
    if (auto const& e = deployment.google_endpoints; !e.issuer.empty())
        oauth_settings.endpoints = { e.issuer, e.authorization, e.token, e.jwks };
    google_oauth::Services services;
    services.open_url = [](std::string const& url) -> std::expected<void, std::string> {
        if (auto error = host::gtk::open_uri(url))
            return std::unexpected(*error);
        return {};
    };
    services.focus_main_window = [slot = assembly.window_host]() -> std::expected<void, std::string> {
        auto host = slot->host.lock();
        if (!host)
            return std::unexpected(std::string("the window host is gone"));
        HostWindowRequests requests(*host);
        return focus_main_window(requests);
    };
    auto oauth = google_oauth::init(std::move(oauth_settings), std::move(services));
    if (!oauth)
        return std::unexpected(fmt::format("valid plugin: {}", oauth.error()));
    assembly.plugins.push_back(std::move(*oauth));

    // The updater and the handle table its results live in; the executable path it
    // replaces is read now, at start-up.
    auto update_settings = updater::settings_of_this_build();
    if (!update_settings)
        return std::unexpected(fmt::format("valid plugin: {}", update_settings.error()));
    auto updates = updater::init(std::move(*update_settings));
    if (!updates)
        return std::unexpected(fmt::format("valid plugin: updater: {}", updates.error()));
    for (auto& plugin : *updates)
        assembly.plugins.push_back(std::move(plugin));

    // 5: the managed states, in registration order.
    NUVRA_TRY(register_managed_states(*assembly.states));
    // Both upload paths send the session token and clinical audio only to an approved origin.
    assembly.states->get<recording_shared::ConfigManager>()->set_approved_origins(deployment.approved_api_origins);
    assembly.states->get<legacy_recording::NativeRecordingSyncConfigManager>()->set_approved_origins(deployment.approved_api_origins);
#ifdef NUVRA_TEST_HOOKS
    if (auto hooks = test_hooks_plugin()) {
        assembly.plugins.push_back(std::move(*hooks));
        assembly.test_hooks = true;
    }
#endif
    assembly.dispatcher = CommandDispatcher::create();
    NUVRA_TRY(register_command_bodies(*assembly.dispatcher));
    return assembly;
}

std::expected<Context, std::string> build_context()
{
    auto config = NUVRA_TRY_VALUE(host::load_app_config());
    Context context;
    context.product_name = config.product_name;
    context.version = config.version;
    context.identifier = config.identifier;
    context.origin = config.app_origin();
    context.scheme = config.app_scheme;
    context.window.label = config.window.label;
    context.window.title = config.window.title;
    context.window.width = config.window.width;
    context.window.height = config.window.height;
    context.window.min_width = config.window.min_width;
    context.window.min_height = config.window.min_height;
    context.window.resizable = config.window.resizable;
    context.window.icon_rgba.assign(generated::kWindowIcon, generated::kWindowIcon + generated::kWindowIconSize);
    for (auto const& [bytes, size] : generated::kWindowIconPngs)
        context.window.icon_pngs.emplace_back(bytes, bytes + size);
    auto grants = host::GrantTable::builtin({ { "webdomain", config.deployment.web_domain } });
    if (!grants)
        return std::unexpected(fmt::format("invalid capability grants: {}", grants.error()));
    context.grants = std::move(*grants);
    context.config = std::move(config);
    // Touch the table once here, on the context thread, so a broken table fails start-up.
    (void)host::embedded_assets();
    context.serve = [](std::string_view path) {
        auto answer = host::serve_app_request(path);
        return host::gtk::OriginResponse { answer.status, std::move(answer.mime_type), std::move(answer.content_security_policy),
            std::move(answer.body) };
    };
    return context;
}

namespace {
// The legacy path's store after a crash or a full disk: interrupted writes cleaned up,
// cut-short captures closed for delivery. Logs what it did; never fails start-up.
void recover_legacy_store(host::AppHandle const& app)
{
    auto root = legacy_recording::store::storage_root(app);
    if (!root)
        return;
    auto report = legacy_recording::store::recover_store_in_root(*root);
    if (!report) {
        logger()->warn("legacy store recovery: {}", report.error());
        return;
    }
    auto const& r = *report;
    if (r.removed_temporaries + r.rebuilt_metadata + r.removed_orphan_metadata + r.restored_records + r.closed_interrupted + r.removed_empty_folders > 0)
        logger()->info("legacy store recovery: removed {} temporary file(s), rebuilt {} segment metadata file(s), removed {} metadata "
                       "file(s) without audio, restored {} record(s), closed {} interrupted recording(s), removed {} empty folder(s).",
            r.removed_temporaries, r.rebuilt_metadata, r.removed_orphan_metadata, r.restored_records, r.closed_interrupted, r.removed_empty_folders);
    for (auto const& kept : r.kept)
        logger()->warn("legacy store recovery kept recording folder {} with its audio: {}", kept.name, kept.error);
}
}

void setup_hook(host::AppHandle& app)
{
    // The purge logs its own lines (count, recoveries, failures) and never fails start-up.
    (void)audio_v3::recording::purge_orphan_recordings(app);
    recover_legacy_store(app);
    host::gtk::trace_startup("setup-hook-done");
}

namespace {

using SecondLaunchTarget = std::shared_ptr<std::weak_ptr<host::gtk::WebViewHost>>;

// The single-instance check: a second start hands its arguments and the desktop's launching
// token (on Wayland only that lets the running instance bring its window forward) to the
// instance that holds the lock, which presents its window once its host exists.
std::expected<host::SingleInstance::Outcome, std::string> claim_single_instance(int argc, char** argv, SecondLaunchTarget target)
{
    std::vector<std::string> args(argv, argv + argc);
    std::string cwd = std::filesystem::current_path().string();
    return host::SingleInstance::start({ host::single_instance_paths(support::kAppIdentifier) },
        host::SecondLaunch { args, cwd, host::activation_token_from_environment() }, [target](host::SecondLaunch launch) {
            logger()->info("second start handed over, {} launching token", launch.activation_token.empty() ? "without a" : "with a");
            if (auto host = target->lock())
                host->post_to_main([weak = std::weak_ptr(host), token = std::move(launch.activation_token)] {
                    if (auto self = weak.lock()) {
                        HostWindowRequests requests(*self);
                        present_after_second_launch(requests, token);
                    }
                });
        });
}

host::gtk::HostOptions host_options(Context const& context, bool automation)
{
    host::gtk::HostOptions options;
    options.application_id = context.identifier;
    options.origin = context.origin;
    options.scheme = context.scheme;
    options.window = context.window;
    options.serve = context.serve;
    options.automation = automation;
    // An export larger than the command accepts is refused without holding all of it.
    options.raw_body_limit = [](std::string_view command) -> std::optional<std::size_t> {
        if (command == "save_export_document")
            return document_export::kMaxDocumentBytes;
        return std::nullopt;
    };
    options.extra_scripts.emplace_back(host::link_takeover_script());
    if (auto script = test_page_script())
        options.extra_scripts.push_back(std::move(*script));
    return options;
}

// Whether the opener's grant lets the page open this address.
std::function<bool(std::string const&)> opener_allows(host::GrantTable const* grants)
{
    return [grants](std::string const& url) {
        auto grant = grants->check("plugin:opener|open_url", host::CallContext { "main", true });
        if (!grant || !grant->scope)
            return false;
        auto const* values = grants->scope(*grant->scope);
        if (!values)
            return false;
        auto scope = host::opener_scope(*values);
        return scope && host::check_open_url(*scope, url, std::nullopt).has_value();
    };
}

// A restart: the file at the executable's path now, started in place of this process; the
// answer when that fails, with this process still the one instance.
std::function<std::string()> restart_in_place(std::shared_ptr<host::SingleInstance> single_instance)
{
    // Read once now: after an update has replaced the file, the link names the old, deleted
    // one, and a restart must start the file at this path.
    auto executable = support::current_executable_path();
    if (!executable)
        logger()->warn("the executable's path could not be read; restart will be unavailable: {}", executable.error());
    return [single_instance, executable]() -> std::string {
        if (!executable)
            return fmt::format("restart failed: the executable's path could not be read: {}", executable.error());
        // The new process must be able to take the lock.
        if (single_instance)
            single_instance->release();
        std::string self = *executable;
        logger()->info("restarting: {}", self);
        logger()->flush();
        char* const child_argv[] = { self.data(), nullptr };
        execv(self.c_str(), child_argv);
        int const error = errno;
        // Still running: stay the one instance.
        if (single_instance) {
            auto back = single_instance->reacquire();
            if (!back)
                logger()->error("restart failed and the single-instance lock could not be taken back: {}", back.error());
            else if (!back->empty())
                logger()->warn("single instance: {}", *back);
        }
        return fmt::format("restart failed: {}", std::strerror(error));
    };
}

// The host's calls and events: calls routed to the commands and the host's namespaces, the
// setup hook once the first page is ready, the exit's and windows' run events for the app and
// the plugins, a new page's clean-up, and links that leave the app.
void connect_host(std::shared_ptr<host::gtk::WebViewHost> const& host, Assembly& assembly, std::shared_ptr<HostNamespaceContext> const& namespaces,
    std::shared_ptr<host::gtk::GtkSavePanel> const& save_panel, std::shared_ptr<host::SingleInstance> const& single_instance)
{
    std::weak_ptr<host::gtk::WebViewHost> weak = host;
    host->set_call_handler([weak, &assembly, namespaces](host::Call&& call) {
        if (auto self = weak.lock())
            route_call(
                *self, assembly,
                [&self, &namespaces](std::string_view ns, std::string_view command, host::Call& call) {
                    return handle_host_namespace(*self, *namespaces, ns, command, std::move(call));
                },
                std::move(call));
    });
    host->set_ready_handler([weak, save_panel] {
        if (auto self = weak.lock())
            setup_hook(*self);
        save_panel->start_ahead_after_first_load();
    });
    host->set_exit_requested_handler([weak, &assembly]() {
        auto self = weak.lock();
        if (!self)
            return true;
        host::RunEvent event { host::RunEventKind::ExitRequested, {}, std::nullopt };
        return on_run_event(*self, event) == ExitVerdict::Proceed;
    });
    host->set_exit_handler([weak, &assembly, single_instance, save_panel] {
        save_panel->window_gone();
        auto self = weak.lock();
        if (!self)
            return;
        host::RunEvent event { host::RunEventKind::Exit, {}, std::nullopt };
        for (auto& plugin : assembly.plugins)
            if (plugin.on_event)
                plugin.on_event(event, *self);
        finish_captures_before_exit(*self);
        if (single_instance)
            single_instance->release();
    });
    host->set_window_destroyed_handler([weak, &assembly, save_panel](std::string_view label) {
        if (label == "main")
            save_panel->window_gone();
        auto self = weak.lock();
        if (!self)
            return;
        host::RunEvent event { host::RunEventKind::WindowDestroyed, std::string(label), std::nullopt };
        for (auto& plugin : assembly.plugins)
            if (plugin.on_event)
                plugin.on_event(event, *self);
    });
    host->set_page_committed_handler([weak] {
        // A dictation registered by the old page can never be stopped by it: let the next
        // start clear it.
        // A Google sign-in the old page started would keep answering "busy" to the new one.
        // The old page's meter of the recorder's level is gone with it.
        if (auto self = weak.lock()) {
            if (auto recorder = self->state<V3RecorderManager>())
                recorder->page_replaced();
            if (auto dictation = self->state<DictationCaptureManager>())
                dictation->page_replaced();
            if (auto google = self->state<google_oauth::GoogleOAuth>())
                google->page_replaced();
        }
    });
    host->set_external_navigation_handler([namespaces](std::string const& uri, bool new_window) {
        // Links the page follows to other origins, and windows it asks for (window.open),
        // open in the browser when the opener allows them; the address itself is not logged.
        if (namespaces->opener_allows(uri)) {
            if (host::gtk::open_uri(uri))
                logger()->warn("{} could not be opened in the browser", new_window ? "a new-window request" : "a link");
        } else {
            logger()->info("{} refused: outside the opener scope", new_window ? "new-window request" : "navigation away from the app origin");
        }
    });
}

}

std::expected<HostOutcome, std::string> build_host(int& argc, char**& argv, Assembly& assembly, Context& context, bool automation)
{
    assembly.grants = std::move(context.grants);

    // The single-instance check comes first: a second start ends here, before any window,
    // before GTK.
    auto second_launch_target = std::make_shared<std::weak_ptr<host::gtk::WebViewHost>>();
    auto instance = claim_single_instance(argc, argv, second_launch_target);
    if (!instance)
        return std::unexpected(instance.error());
    if (instance->role == host::SingleInstance::Role::Secondary)
        return HostOutcome { nullptr, true, nullptr };
    host::gtk::trace_startup("single-instance");
    if (!instance->detail.empty())
        logger()->warn("single instance: {}", instance->detail);

    auto runtime = std::make_shared<host::Runtime>();
    auto host = NUVRA_TRY_VALUE(host::gtk::WebViewHost::create(argc, argv, host_options(context, automation), assembly.states, runtime));
    *second_launch_target = host;
    assembly.window_host->host = host;
    // The host's dialog service: the save panel of exported documents.
    auto save_panel = std::make_shared<host::gtk::GtkSavePanel>(host);
    NUVRA_TRY(assembly.states->manage<host::SaveDialogService>(save_panel));

    auto namespaces = std::make_shared<HostNamespaceContext>();
    namespaces->product_name = context.product_name;
    namespaces->version = context.version;
    namespaces->identifier = context.identifier;
    namespaces->opener_allows = opener_allows(&assembly.grants);
    auto single_instance = std::shared_ptr<host::SingleInstance>(std::move(instance->primary));
    namespaces->restart = restart_in_place(single_instance);

    connect_host(host, assembly, namespaces, save_panel, single_instance);
    for (auto& plugin : assembly.plugins) {
        if (!plugin.setup)
            continue;
        if (auto ok = plugin.setup(*host); !ok)
            return std::unexpected(fmt::format("plugin {} failed to set up: {}", plugin.name, ok.error()));
    }
    return HostOutcome { host, false, single_instance };
}

}
