#pragma once
// The v3 path's delivery configuration: the shared service configuration slot
// (recording_shared/service_config.hpp) with this path's texts (delivery_slot_texts()), under
// the names the delivery code and its commands use.

#include "recording_shared/service_config.hpp"

namespace nuvra::audio_v3::recording::delivery {

using support::json::Json;

using recording_shared::clear;
using recording_shared::Config;
using recording_shared::config_lock_poisoned_text;
using recording_shared::ConfigInput;
using recording_shared::ConfigManager;
using recording_shared::ConfigSnapshot;
using recording_shared::configure;
using recording_shared::delivery_slot_texts;
using recording_shared::status;

}
