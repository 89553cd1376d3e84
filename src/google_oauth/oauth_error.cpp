#include "google_oauth/oauth_error.hpp"

namespace nuvra::google_oauth {

std::string_view code(OAuthError error)
{
    switch (error) {
    case OAuthError::Busy:
        return "busy";
    case OAuthError::Cancelled:
        return "cancelled";
    case OAuthError::Timeout:
        return "timeout";
    case OAuthError::InvalidConfiguration:
        return "invalid_configuration";
    case OAuthError::CallbackInvalid:
        return "callback_invalid";
    case OAuthError::ProviderDenied:
        return "provider_denied";
    case OAuthError::NetworkError:
        return "network_error";
    case OAuthError::ProviderInvalid:
        return "provider_invalid";
    case OAuthError::BrowserUnavailable:
        return "browser_unavailable";
    case OAuthError::NativeUnavailable:
        return "native_unavailable";
    }
    return "native_unavailable";
}

}
