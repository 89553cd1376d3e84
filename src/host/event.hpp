#pragma once
// A host event: its name and its payload's type together. A feature declares each event it
// sends once, beside its payload type,
//
//     using UnlockWaitEvent = host::Event<"session-store:unlock-wait", UnlockWait>;
//
// and sends it with host::emit<UnlockWaitEvent>(app, payload): the payload is the declared
// type, written by its wire form (support/wire.hpp), so an event cannot go out with another
// payload. The application's list of every event (app/host_events.hpp) gives the page's map
// its HostEvents, so the page listens by a name the list has and reads the declared payload.

#include "host/app_handle.hpp"
#include "support/wire.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::host {

template<std::size_t N>
struct EventName {
    char text[N] {};
    consteval EventName(char const (&s)[N])
    {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
    [[nodiscard]] constexpr std::string_view view() const { return { text, N - 1 }; }
};

template<EventName Name, typename P>
struct Event {
    using Payload = P;
    static constexpr std::string_view kName = Name.view();
    static constexpr support::wire::Type const* kPayload = support::wire::kType<P>;
};

// An event as the list and the map see it.
struct EventDecl {
    std::string_view name;
    support::wire::Type const* payload;
};

template<typename E>
inline constexpr EventDecl kEventDecl { E::kName, E::kPayload };

// Every event some code of this program sends (each emit's event, recorded as the program
// starts), so a test can hold them against the application's list.
[[nodiscard]] std::vector<EventDecl> const& emitted_events();

namespace detail {
bool record_emitted(EventDecl decl);

template<typename E>
struct Emitted {
    static inline bool const recorded = record_emitted(kEventDecl<E>);
};
}

// The event's JSON as the page's listeners get it as their payload.
template<typename E>
[[nodiscard]] support::wire::Json event_payload(typename E::Payload const& payload)
{
    (void)detail::Emitted<E>::recorded;
    return support::wire::to_json(payload);
}

// Sends the event to the current page's listeners (AppHandle::emit_to_page).
template<typename E>
void emit(AppHandle& app, typename E::Payload const& payload)
{
    app.emit_to_page(std::string(E::kName), event_payload<E>(payload));
}

}
