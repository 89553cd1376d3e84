/*
 * Hashes a buffer in one OpenSSL call and spells the digest out as hexadecimal text.
 */
#include "support/hashing.hpp"

#include <openssl/evp.h>

namespace nuvra::support {

std::string sha256_hex(std::span<std::uint8_t const> bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Two digits a byte: the 32 bytes of SHA-256 give 64.
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA7 becomes "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}
