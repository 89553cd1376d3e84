// libFuzzer target for the loopback request parser. The first byte picks whether the
// input is a whole request head or only a query; the parser must never crash, read out
// of bounds or accept a code that breaks its own rules.

#include "google_oauth/callback_request.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<char const*>(data) + 1, size - 1);
    constexpr std::string_view kState = "AbCdEfGhIjKlMnOpQrStUv";
    auto result = (data[0] & 1) ? nuvra::google_oauth::parse_callback(input, "127.0.0.1:53682", kState)
                                : nuvra::google_oauth::parse_callback_query(input, kState);
    if (result.kind == nuvra::google_oauth::CallbackResult::Kind::Code) {
        if (result.code.empty() || result.code.size() > nuvra::google_oauth::kMaxCodeBytes)
            std::abort();
        for (char c : result.code)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                std::abort();
    }
    return 0;
}
