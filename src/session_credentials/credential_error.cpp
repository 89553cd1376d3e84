/*
 * Turns a CredentialError into the fixed code and message the page receives. to_json() joins the
 * two, and both lookups treat a value outside the enum as unavailable storage.
 */
#include "session_credentials/credential_error.hpp"

namespace nuvra::session_credentials {

std::string_view code(CredentialError error)
{
    switch (error) {
    case CredentialError::InvalidApiOrigin:
        return "invalid_api_origin";
    case CredentialError::InvalidSessionToken:
        return "invalid_session_token";
    case CredentialError::StorageCorrupted:
        return "storage_corrupted";
    case CredentialError::StorageAccessDenied:
        return "storage_access_denied";
    case CredentialError::StorageUnavailable:
        return "storage_unavailable";
    }
    // Reached only by a value that is no enumerator. The switch has no default, so compilers can
    // warn when a new error lacks a case.
    return "storage_unavailable";
}

// The texts are constants, so no origin or token can reach the page through them. A new error
// needs a case here as well as in code().
std::string_view message(CredentialError error)
{
    switch (error) {
    case CredentialError::InvalidApiOrigin:
        return "Native session storage requires an approved API origin.";
    case CredentialError::InvalidSessionToken:
        return "Native session storage requires a non-empty session token without control characters.";
    case CredentialError::StorageCorrupted:
        return "Native session storage contains invalid data.";
    case CredentialError::StorageAccessDenied:
        return "Access to native session storage was denied.";
    case CredentialError::StorageUnavailable:
        return "Native session storage is unavailable.";
    }
    return "Native session storage is unavailable.";
}

support::json::Json to_json(CredentialError error)
{
    support::json::Json value = support::json::Json::object();
    value["code"] = std::string(code(error));
    value["message"] = std::string(message(error));
    return value;
}

}
