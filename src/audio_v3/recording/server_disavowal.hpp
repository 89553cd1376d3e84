#pragma once
// Managed state: the last recording the service declared no longer recording. The delivery
// pass sets it (under the credential lease) when a heartbeat answers another status; the
// recorder's level report reads it to tell the page its recording was invalidated. It is
// never cleared: a new recording has a new id and is therefore not affected.

#include "support/guarded.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::audio_v3::recording {

class ServerDisavowal {
public:
    // True exactly when the held id equals recording_id (false when nothing is held or
    // the lock is broken).
    [[nodiscard]] bool is_disavowed(std::string_view recording_id);

    // Holds recording_id unless it already does (replacing any other id); true when that
    // changed something. A broken lock changes nothing and gives false.
    [[nodiscard]] bool disavow(std::string_view recording_id);

    // Marks the lock broken, as a holder failing mid-change would (tests).
    void poison() { m_held.poison(); }

private:
    support::Guarded<std::optional<std::string>> m_held;
};

}
