#include "google_oauth/plugin.hpp"

#include "google_oauth/attempt.hpp"
#include "host/args.hpp"
#include "host/host_command.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <future>

namespace nuvra::google_oauth {

namespace {

using host::Json;

auto logger() { return support::log::get("nuvra_desktop_lib::google_oauth"); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Context {
    Settings settings;
    Services services;
    std::shared_ptr<GoogleOAuth> state = std::make_shared<GoogleOAuth>();
};

void answer(host::Responder& responder, Outcome const& outcome)
{
    if (auto const* identity = std::get_if<GoogleIdentity>(&outcome))
        responder.ok(identity->to_json());
    else
        responder.error(Json(std::string(code(std::get<OAuthError>(outcome)))));
}

void fail(host::Responder& responder, OAuthError error) { responder.error(Json(std::string(code(error)))); }

void focus_window(host::AppHandle& app, Services const& services)
{
    if (!app.has_window("main") || !services.focus_main_window)
        return;
    app.post_to_main([focus = services.focus_main_window] {
        if (!focus())
            logger()->warn("Google sign-in could not focus the application window.");
    });
}

// Runs the opener on main and waits for its answer, giving up when the attempt ends (the
// main loop may already be gone at exit).
std::function<std::expected<void, std::string>(std::string const&)> opener_on_main(host::AppHandle& app,
    Services const& services, Interrupt const& interrupt)
{
    auto open = services.open_url;
    return [&app, open, interrupt](std::string const& url) -> std::expected<void, std::string> {
        if (!open)
            return std::unexpected(std::string("no URL opener"));
        auto result = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto answer = result->get_future();
        app.post_to_main([open, url, result] {
            try {
                result->set_value(open(url));
            } catch (...) {
                result->set_value(std::unexpected(std::string("the URL opener failed")));
            }
        });
        while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            if (interrupt.fired())
                return std::unexpected(std::string("interrupted"));
        }
        return answer.get();
    };
}

// The attempt's task: authorize under the time limit, cancel checked first.
void complete_attempt(std::shared_ptr<Context> const& context, host::AppHandle& app, CallbackPage const& page,
    std::stop_token stop, OutcomeSender sender, std::shared_ptr<std::atomic<bool>> const& done)
{
    Interrupt interrupt { stop, Clock::now() + context->settings.attempt_limit };
    AuthorizeServices services { opener_on_main(app, context->services, interrupt), context->services.make_client,
        context->services.unix_now, context->services.listener_limits };
    AuthorizeOutcome raw = Interrupted {};
    try {
        raw = authorize(context->settings, page, services, interrupt);
    } catch (...) {
        raw = OAuthError::NativeUnavailable;
    }
    Outcome outcome = OAuthError::NativeUnavailable;
    if (stop.stop_requested())
        outcome = OAuthError::Cancelled;
    else if (std::holds_alternative<Interrupted>(raw))
        outcome = OAuthError::Timeout;
    else if (auto* identity = std::get_if<GoogleIdentity>(&raw))
        outcome = std::move(*identity);
    else
        outcome = std::get<OAuthError>(raw);

    // Bring the user back from the browser, whatever happened, unless they cancelled.
    if (!(std::holds_alternative<OAuthError>(outcome) && std::get<OAuthError>(outcome) == OAuthError::Cancelled))
        focus_window(app, context->services);
    done->store(true);
    sender.send(std::move(outcome));
}

void handle_start(std::shared_ptr<Context> const& context, host::AppHandle& app, host::Call&& call)
{
    host::ArgReader args(call, "google_oauth_start");
    auto attempt_id = args.string("attemptId");
    if (!attempt_id)
        return call.responder.error(Json(attempt_id.error()));
    auto api_origin = args.string("apiOrigin");
    if (!api_origin)
        return call.responder.error(Json(api_origin.error()));
    auto client_id = args.string("clientId");
    if (!client_id)
        return call.responder.error(Json(client_id.error()));
    auto page = args.required<CallbackPage>("callbackPage", CallbackPage::from_json);
    if (!page)
        return call.responder.error(Json(page.error()));

    if (!context->settings.approved_origins.contains(*api_origin) || !is_valid_client_id(*client_id)
        || !is_valid_attempt_id(*attempt_id) || !page->is_valid())
        return fail(call.responder, OAuthError::InvalidConfiguration);
    if (*client_id != context->settings.client_id) {
        logger()->warn("Google sign-in failed: phase=configuration reason=desktop_client_mismatch");
        return fail(call.responder, OAuthError::InvalidConfiguration);
    }

    std::optional<OAuthError> refused;
    std::stop_source stop;
    auto [sender, receiver] = make_outcome_channel();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto locked = context->state->attempt.with([&](std::optional<Attempt>& current) {
        if (current && !current->done->load()) {
            refused = OAuthError::Busy;
            return;
        }
        // A finished attempt nobody waited for goes, with its outcome.
        current = Attempt { *attempt_id, CancelSender(stop), std::move(receiver), done };
    });
    if (!locked)
        return fail(call.responder, OAuthError::NativeUnavailable);
    if (refused)
        return fail(call.responder, *refused);

    auto shared_sender = std::make_shared<OutcomeSender>(std::move(sender));
    app.runtime().spawn_blocking(
        [context, &app, page = std::move(*page), token = stop.get_token(), shared_sender, done]() mutable {
            complete_attempt(context, app, page, token, std::move(*shared_sender), done);
        });
    call.responder.null();
}

void handle_wait(std::shared_ptr<Context> const& context, host::AppHandle&, host::Call&& call)
{
    host::ArgReader args(call, "google_oauth_wait");
    auto attempt_id = args.string("attemptId");
    if (!attempt_id)
        return call.responder.error(Json(attempt_id.error()));

    std::optional<OutcomeReceiver> receiver;
    auto locked = context->state->attempt.with([&](std::optional<Attempt>& current) {
        if (current && current->id == *attempt_id && current->receiver)
            receiver = std::exchange(current->receiver, std::nullopt);
    });
    if (!locked)
        return fail(call.responder, OAuthError::NativeUnavailable);
    if (!receiver)
        return fail(call.responder, OAuthError::Cancelled);

    auto responder = std::make_shared<host::Responder>(std::move(call.responder));
    std::move(*receiver).on_ready([state = context->state, id = *attempt_id, responder](std::optional<Outcome> outcome) {
        auto released = state->attempt.with([&](std::optional<Attempt>& current) {
            if (current && current->id == id)
                current.reset();
        });
        if (!released || !outcome)
            return fail(*responder, OAuthError::NativeUnavailable);
        answer(*responder, *outcome);
    });
}

void handle_cancel(std::shared_ptr<Context> const& context, host::AppHandle&, host::Call&& call)
{
    host::ArgReader args(call, "google_oauth_cancel");
    auto attempt_id = args.string("attemptId");
    if (!attempt_id)
        return call.responder.error(Json(attempt_id.error()));
    std::optional<CancelSender> sender;
    auto locked = context->state->attempt.with([&](std::optional<Attempt>& current) {
        if (current && current->id == *attempt_id && current->cancel)
            sender = std::exchange(current->cancel, std::nullopt);
    });
    if (!locked)
        return fail(call.responder, OAuthError::NativeUnavailable);
    if (sender)
        sender->send();
    call.responder.null();
}

constexpr host::HostParam kStart[] = {
    host::required<std::string>("attemptId"),
    host::required<std::string>("clientId"),
    host::required<std::string>("apiOrigin"),
    host::required<CallbackPage>("callbackPage"),
};
constexpr host::HostParam kAttempt[] = { host::required<std::string>("attemptId") };

constexpr host::HostCommand<std::shared_ptr<Context> const&, host::AppHandle&> kCommands[] = {
    { { kNamespace, "google_oauth_start", kStart }, handle_start },
    { { kNamespace, "google_oauth_wait", kAttempt, host::kReply<GoogleIdentity> }, handle_wait },
    { { kNamespace, "google_oauth_cancel", kAttempt }, handle_cancel },
};
static_assert(host::host_command_names_differ(kCommands));

constexpr auto kCommandDecls = host::host_command_declarations(kCommands);

void shut_down(std::shared_ptr<Context> const& context)
{
    std::optional<Attempt> removed;
    auto locked = context->state->attempt.with([&](std::optional<Attempt>& current) {
        removed = std::exchange(current, std::nullopt);
        if (removed && removed->cancel)
            removed->cancel->send();
    });
    if (!locked)
        logger()->warn("Google sign-in shutdown cancellation was unavailable.");
    // `removed` goes here, outside the lock: its receiver and cancel sender are dropped.
}

}

std::span<host::HostCommandDecl const> command_declarations() { return kCommandDecls; }

bool is_valid_attempt_id(std::string_view id)
{
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? id[i] != '-' : !is_hex(id[i]))
            return false;
    }
    return true;
}

bool is_valid_client_id(std::string_view id)
{
    if (id.size() < 28 || id.size() > 227 || !id.ends_with(kClientIdSuffix))
        return false;
    auto prefix = id.substr(0, id.size() - kClientIdSuffix.size());
    return std::ranges::all_of(prefix, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::expected<host::Plugin, std::string> init(Settings settings, Services services)
{
    auto context = std::make_shared<Context>();
    context->settings = std::move(settings);
    context->services = std::move(services);

    host::Plugin plugin;
    plugin.name = std::string(kNamespace);
    plugin.setup = [context](host::AppHandle& app) -> std::expected<void, std::string> {
        return app.states().manage<GoogleOAuth>(context->state);
    };
    plugin.handle = [context](host::Call&& call, host::AppHandle& app) {
        if (auto const* row = host::find_host_command(kCommands, kNamespace, call.name))
            return row->run(context, app, std::move(call));
        call.responder.error(Json(fmt::format("command {} not found", call.name)));
    };
    plugin.on_event = [context](host::RunEvent const& event, host::AppHandle&) {
        if (event.kind == host::RunEventKind::Exit
            || (event.kind == host::RunEventKind::WindowDestroyed && event.window_label == "main"))
            shut_down(context);
    };
    return plugin;
}

}
