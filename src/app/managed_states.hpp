#pragma once
// The managed states of the application, registered once at start-up in a fixed order
// and handed to commands by type.

#include "audio_v3/dictation/dictation_capture_manager.hpp"
#include "audio_v3/microphone_check/clip_recorder.hpp"
#include "audio_v3/recording/delivery/worker.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "host/state_registry.hpp"
#include "legacy_recording/capture.hpp"
#include "legacy_recording/sync_config.hpp"
#include "legacy_recording/sync_worker.hpp"
#include "recording_shared/power.hpp"
#include "recording_shared/service_config.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace nuvra::app {

using audio_v3::dictation::DictationCaptureManager;
using audio_v3::microphone_check::V3ClipRecorderManager;
using audio_v3::recording::ServerDisavowal;
using audio_v3::recording::V3RecorderManager;
using audio_v3::recording::delivery::DeliveryWorkerManager;
using legacy_recording::NativeCaptureManager;
using legacy_recording::NativeRecordingSyncConfigManager;
using legacy_recording::NativeRecordingSyncWorkerManager;
using recording_shared::ConfigManager;
using recording_shared::RecordingPowerManager;

// A managed state's type and the name the command map shows for it.
template<typename T>
struct ManagedState {
    using Type = T;
    std::string_view name;
};

// Every managed state, in registration order: the one list of them. A command's State<T>
// finds its slot here; any other type does not compile.
inline constexpr std::tuple kManagedStates {
    ManagedState<NativeCaptureManager> { "NativeCaptureManager" },
    ManagedState<RecordingPowerManager> { "RecordingPowerManager" },
    ManagedState<NativeRecordingSyncConfigManager> { "NativeRecordingSyncConfigManager" },
    ManagedState<NativeRecordingSyncWorkerManager> { "NativeRecordingSyncWorkerManager" },
    ManagedState<V3ClipRecorderManager> { "V3ClipRecorderManager" },
    ManagedState<V3RecorderManager> { "V3RecorderManager" },
    ManagedState<DictationCaptureManager> { "DictationCaptureManager" },
    ManagedState<ConfigManager> { "ConfigManager" },
    ManagedState<DeliveryWorkerManager> { "DeliveryWorkerManager" },
    ManagedState<ServerDisavowal> { "ServerDisavowal" },
};
inline constexpr std::size_t kManagedStateCount = std::tuple_size_v<decltype(kManagedStates)>;

// A state's position in kManagedStates.
enum class StateSlot : std::uint8_t {};

// The slot of a managed state's type.
template<typename T>
consteval StateSlot slot_of()
{
    using List = std::remove_const_t<decltype(kManagedStates)>;
    constexpr std::size_t index = []<std::size_t... I>(std::index_sequence<I...>)
    {
        constexpr bool same[] = { std::is_same_v<typename std::tuple_element_t<I, List>::Type, T>... };
        std::size_t found = 0;
        while (found < kManagedStateCount && !same[found])
            ++found;
        return found;
    }
    (std::make_index_sequence<kManagedStateCount>());
    static_assert(index < kManagedStateCount, "not a managed state");
    return static_cast<StateSlot>(index);
}

// The dictation-active flag inside DictationCaptureManager: written by
// dictation_set_active, read by the quit guard, never under the capture slot's lock.
[[nodiscard]] inline std::atomic<bool>& dictation_active_flag(DictationCaptureManager& manager)
{
    return manager.dictation_active;
}

// Registers each state in its empty starting state, in the order above. A type that is
// already registered stops start-up with the registry's text naming it.
[[nodiscard]] std::expected<void, std::string> register_managed_states(host::StateRegistry& registry);

// The registered value of a slot (nullptr when missing), its C++ type and its name.
[[nodiscard]] std::shared_ptr<void> find_state(host::StateRegistry const& registry, StateSlot slot);
[[nodiscard]] std::type_index state_type(StateSlot slot);
[[nodiscard]] std::string_view state_type_name(StateSlot slot);

}
