#pragma once
// SHA-256 digests as the recording paths write them: 64 lower-case hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>

namespace nuvra::support {

// The digest of bytes; empty only if the crypto library itself fails.
[[nodiscard]] std::string sha256_hex(std::span<std::uint8_t const> bytes);

}
