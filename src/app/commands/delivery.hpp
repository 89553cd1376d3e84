// Delivery of session recordings: its configuration and its worker.
#pragma once
#include "app/command_definition.hpp"

#include "audio_v3/recording/delivery/config.hpp"
#include "audio_v3/recording/delivery/worker.hpp"

namespace nuvra::app::commands {

namespace delivery_bodies {

namespace delivery_feature = audio_v3::recording::delivery;

inline auto audio_v3_delivery_configure(State<ConfigManager> state, Record<delivery_feature::ConfigInput, "config"> config)
{
    return delivery_feature::configure(state, config);
}

inline auto audio_v3_delivery_worker_start(App app, State<DeliveryWorkerManager, "worker"> worker, State<ConfigManager, "config"> config,
    State<ServerDisavowal, "disavowal"> disavowal)
{
    return delivery_feature::worker_start(app, worker, config, disavowal);
}

// No page calls these two (the worker runs until the process ends and the page never asks
// how it is doing), but they belong to the published command table, so they stay in it,
// marked as not called by the page. They keep bodies of their own for the state's key
// ("worker", as the published rows name it; a state by reference is always "state").
inline auto audio_v3_delivery_worker_stop(State<DeliveryWorkerManager, "worker"> worker) { return delivery_feature::worker_stop(worker); }
inline auto audio_v3_delivery_worker_status(State<DeliveryWorkerManager, "worker"> worker) { return delivery_feature::worker_status(worker); }

}

inline constexpr CommandDef kDelivery[] = {
    define<"audio_v3_delivery_configure", Mode::Sync, &delivery_bodies::audio_v3_delivery_configure>(),
    define<"audio_v3_delivery_clear", Mode::Sync, &nuvra::audio_v3::recording::delivery::clear>(),
    define<"audio_v3_delivery_status", Mode::Sync, &nuvra::audio_v3::recording::delivery::status>(kNotFromPage),
    define<"audio_v3_delivery_worker_start", Mode::Sync, &delivery_bodies::audio_v3_delivery_worker_start>(),
    define<"audio_v3_delivery_worker_stop", Mode::Sync, &delivery_bodies::audio_v3_delivery_worker_stop>(kNotFromPage),
    define<"audio_v3_delivery_worker_status", Mode::Sync, &delivery_bodies::audio_v3_delivery_worker_status>(kNotFromPage),
};

}
