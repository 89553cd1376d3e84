// Delivery of session recordings: its configuration and its worker.
#include "app/commands/features.hpp"

#include "audio_v3/recording/delivery/config.hpp"
#include "audio_v3/recording/delivery/worker.hpp"
#include "support/try.hpp"

namespace nuvra::app::commands {

namespace {

namespace delivery_feature = audio_v3::recording::delivery;

// Configuring takes two steps, decoding and then storing. The record is taken for its JSON, which
// the delivery feature decodes itself.
std::expected<delivery_feature::ConfigSnapshot, std::string> audio_v3_delivery_configure(
    State<ConfigManager> state, Record<records::ConfigInput, "config"> config)
{
    // Decoding comes first, so input that does not decode ends the command with its error before
    // configure is called.
    auto input = NUVRA_TRY_VALUE(delivery_feature::decode_config_input(config->json()));
    return delivery_feature::configure(state, input);
}

// Clear and status take the same ConfigManager state that configure is given.
auto audio_v3_delivery_clear(State<ConfigManager> state) { return delivery_feature::clear(state); }
auto audio_v3_delivery_status(State<ConfigManager> state) { return delivery_feature::status(state); }

// Three states come in together, so each has a key of its own. The worker is handed the config
// state itself and not a snapshot made here.
auto audio_v3_delivery_worker_start(App app, State<DeliveryWorkerManager, "worker"> worker, State<ConfigManager, "config"> config,
    State<ServerDisavowal, "disavowal"> disavowal)
{
    return delivery_feature::worker_start(app, worker, config, disavowal);
}

auto audio_v3_delivery_worker_stop(State<DeliveryWorkerManager, "worker"> worker) { return delivery_feature::worker_stop(worker); }
auto audio_v3_delivery_worker_status(State<DeliveryWorkerManager, "worker"> worker) { return delivery_feature::worker_status(worker); }

// kNotFromPage sets a mark on the row and nothing more: status, worker stop and worker status are
// still defined with a body like the rest.
constexpr CommandDef kDelivery[] = {
    define<"audio_v3_delivery_configure", Mode::Sync, &audio_v3_delivery_configure>(),
    define<"audio_v3_delivery_clear", Mode::Sync, &audio_v3_delivery_clear>(),
    define<"audio_v3_delivery_status", Mode::Sync, &audio_v3_delivery_status>(kNotFromPage),
    define<"audio_v3_delivery_worker_start", Mode::Sync, &audio_v3_delivery_worker_start>(),
    define<"audio_v3_delivery_worker_stop", Mode::Sync, &audio_v3_delivery_worker_stop>(kNotFromPage),
    define<"audio_v3_delivery_worker_status", Mode::Sync, &audio_v3_delivery_worker_status>(kNotFromPage),
};

}

std::span<CommandDef const> delivery() { return kDelivery; }

}
