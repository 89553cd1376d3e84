#pragma once
// The failure outcome of a sign-in command or attempt, sent to the page as a bare code.

#include <string_view>

namespace nuvra::google_oauth {

enum class OAuthError {
    Busy,
    Cancelled,
    Timeout,
    InvalidConfiguration,
    CallbackInvalid,
    ProviderDenied,
    NetworkError,
    ProviderInvalid,
    BrowserUnavailable,
    NativeUnavailable,
};

[[nodiscard]] std::string_view code(OAuthError error);

}
