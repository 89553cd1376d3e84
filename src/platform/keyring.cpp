/*
 * Turns keyring errors into static strings that outlive any caller.
 */
#include "platform/keyring.hpp"

namespace nuvra::platform {

std::string_view to_string(KeyringError error)
{
    switch (error) {
    case KeyringError::AccessDenied:
        return "access_denied";
    case KeyringError::Corrupted:
        return "corrupted";
    case KeyringError::Unavailable:
        return "unavailable";
    }
    // An out-of-range value falls through to here.
    return "unavailable";
}

}
