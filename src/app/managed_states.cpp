/*
 * Turns the compile-time list of managed states into a run-time table of type-erased functions, so
 * code that holds only a StateSlot can find or name a state. Registration walks the table in
 * order, and lookups index it by the slot's number, so the table must keep the order of
 * kManagedStates.
 */
#include "app/managed_states.hpp"

#include "app/test_hooks.hpp"

namespace nuvra::app {

namespace {

// One entry per slot, in slot order: how to build it, find it and name it.
struct SlotInfo {
    std::string_view name;
    std::type_index type;
    std::expected<void, std::string> (*make)(host::StateRegistry&);
    std::shared_ptr<void> (*find)(host::StateRegistry const&);
};

template<typename T>
std::shared_ptr<T> make_state()
{
    return std::make_shared<T>();
}

// Test builds may give a recording a shorter hand-over (see test_hooks.hpp).
template<>
std::shared_ptr<V3RecorderManager> make_state<V3RecorderManager>()
{
    return std::make_shared<V3RecorderManager>(audio_v3::recording::RecorderEnvironment { .hand_over_seconds = test_hand_over_seconds() });
}

// The lambdas capture nothing, so they convert to plain function pointers while T stays fixed
// inside each.
template<typename T>
SlotInfo slot(ManagedState<T> const& state)
{
    return SlotInfo {
        state.name,
        std::type_index(typeid(T)),
        [](host::StateRegistry& r) { return r.manage(make_state<T>()); },
        [](host::StateRegistry const& r) -> std::shared_ptr<void> { return r.get<T>(); },
    };
}

std::array<SlotInfo, kManagedStateCount> const& slots()
{
    // Built on first use; the pack expansion keeps tuple order, so slot 0 is NativeCaptureManager.
    static std::array<SlotInfo, kManagedStateCount> const table
        = std::apply([](auto const&... state) { return std::array<SlotInfo, kManagedStateCount> { slot(state)... }; }, kManagedStates);
    return table;
}

}

std::expected<void, std::string> register_managed_states(host::StateRegistry& registry)
{
    for (auto const& info : slots()) {
        // Stops at the first failure; nothing here removes the states registered before it.
        if (auto registered = info.make(registry); !registered)
            return registered;
    }
    return {};
}

std::shared_ptr<void> find_state(host::StateRegistry const& registry, StateSlot slot)
{
    return slots()[static_cast<std::size_t>(slot)].find(registry);
}

std::type_index state_type(StateSlot slot) { return slots()[static_cast<std::size_t>(slot)].type; }

std::string_view state_type_name(StateSlot slot) { return slots()[static_cast<std::size_t>(slot)].name; }

}
