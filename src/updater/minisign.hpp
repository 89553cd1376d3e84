#pragma once
// minisign signatures, checked with libsodium (Ed25519, BLAKE2b-512 for prehashed files).
//
// Public key file: "untrusted comment: …" then base64 of "Ed" ‖ key id (8) ‖ key (32).
// Signature file:  "untrusted comment: …", base64 of algorithm (2: "Ed" over the file, "ED"
// over its BLAKE2b-512 digest) ‖ key id (8) ‖ signature (64), "trusted comment: <text>",
// base64 of the global signature (64) over signature ‖ trusted-comment text.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct Signature {
    bool prehashed { false };
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// The text of a public key file.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The build setting: base64 of the public key file.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64);

// The text of a signature file.
[[nodiscard]] std::expected<Signature, std::string> parse_signature_file(std::string_view text);

// Key id as 16 upper-case hex digits, in the order minisign prints it.
[[nodiscard]] std::string key_id_hex(std::array<std::uint8_t, 8> const& id);

enum class VerifyError { Unreadable,
    OtherKey,
    FileSignature,
    TrustedComment };

struct VerifyFailure {
    VerifyError kind;
    std::string message;
};

// Checks the signature file against the data: key id, the file signature (plain or
// prehashed), then the global signature. On success, the trusted comment.
[[nodiscard]] std::expected<std::string, VerifyFailure> verify(PublicKey const& key, std::string_view signature_file, std::span<std::uint8_t const> data);

// The same check over a file on disk, read in pieces for a prehashed signature; a
// whole-file signature is checked only over a file of at most max_whole_file_bytes, which
// it must then hold in memory at once.
[[nodiscard]] std::expected<std::string, VerifyFailure> verify_file(
    PublicKey const& key, std::string_view signature_file, std::filesystem::path const& path, std::size_t max_whole_file_bytes);

// Standard base64 (with padding) to bytes; nullopt-like error when malformed.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}
