#pragma once
// Every event the host sends the page, with its payload's type: the page's map writes them as
// HostEvents, so the page's listen takes only these names and reads each payload as declared.
// tests/app/host_events_test.cpp fails when some code emits an event this list does not have.

#include "audio_v3/recording/status_watch.hpp"
#include "host/event.hpp"
#include "host/window_events.hpp"
#include "session_credentials/plugin.hpp"

namespace nuvra::app {

inline constexpr host::EventDecl kHostEvents[] = {
    host::kEventDecl<audio_v3::recording::RecorderStatusEvent>,
    host::kEventDecl<session_credentials::UnlockWaitEvent>,
    host::kEventDecl<host::WindowCloseRequestedEvent>,
    host::kEventDecl<host::WindowFocusEvent>,
    host::kEventDecl<host::WindowBlurEvent>,
};

namespace detail {
consteval bool event_names_differ()
{
    for (std::size_t i = 0; i < std::size(kHostEvents); ++i)
        for (std::size_t j = i + 1; j < std::size(kHostEvents); ++j)
            if (kHostEvents[i].name == kHostEvents[j].name)
                return false;
    return true;
}
}
static_assert(detail::event_names_differ(), "an event is listed twice");

}
