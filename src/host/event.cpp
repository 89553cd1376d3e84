/*
 * Gathers the declarations of emitted events in one list, which is filled during static
 * initialisation.
 */
#include "host/event.hpp"

namespace nuvra::host {

namespace {

std::vector<EventDecl>& emitted()
{
    // Created on first use, so it exists whichever source file records first.
    static std::vector<EventDecl> events;
    return events;
}

}

std::vector<EventDecl> const& emitted_events() { return emitted(); }

bool detail::record_emitted(EventDecl decl)
{
    emitted().push_back(decl);
    return true;
}

}
