/*
 * Remembers one recording id behind a lock, so disavowing another id makes the earlier one test as
 * not disavowed again; both methods compare and answer in a single locked step.
 */
#include "audio_v3/recording/server_disavowal.hpp"

namespace nuvra::audio_v3::recording {

bool ServerDisavowal::is_disavowed(std::string_view recording_id)
{
    auto held = m_held.with([&](std::optional<std::string>& id) { return id && *id == recording_id; });
    return held && *held;
}

bool ServerDisavowal::disavow(std::string_view recording_id)
{
    auto changed = m_held.with([&](std::optional<std::string>& id) {
        if (id && *id == recording_id)
            return false;
        id = std::string(recording_id);
        return true;
    });
    return changed && *changed;
}

}
