#pragma once
// The window's events. A close request with listeners is prevented and sent as an empty
// object; the page decides and destroys the window. Focus and blur carry null.

#include "host/event.hpp"

namespace nuvra::host {

struct WindowCloseRequest {
};

constexpr auto wire_shape(std::type_identity<WindowCloseRequest>)
{
    return support::wire::shape<WindowCloseRequest>("WindowCloseRequest");
}

using WindowCloseRequestedEvent = Event<"window:close-requested", WindowCloseRequest>;
using WindowFocusEvent = Event<"window:focus", std::nullptr_t>;
using WindowBlurEvent = Event<"window:blur", std::nullptr_t>;

}
