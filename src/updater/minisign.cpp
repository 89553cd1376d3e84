/*
 * Reads minisign keys and signature files and checks a buffer or a file against them with
 * libsodium. verify and verify_file each hand check() a lambda that tests the file signature;
 * check() does the steps around it, from parsing and comparing key ids to the global signature,
 * and returns the trusted comment only when all have passed. A prehashed signature covers a
 * BLAKE2b digest, so the file can be read in pieces, while the other kind covers the content
 * itself and needs it whole in memory.
 */
#include "updater/minisign.hpp"
#include "support/try.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <vector>

namespace nuvra::updater {

namespace {

bool sodium_ready()
{
    // The static runs sodium_init once, even with several threads calling. It returns 1 when the
    // library was already set up, hence the test for 0 or more.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

// The lines of a small text file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    // Blank lines at the end are dropped because the parsers ask for an exact number of lines. One
    // in the middle stays and counts.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}

std::expected<std::string, std::string> base64_decode(std::string_view text)
{
    if (!sodium_ready())
        return std::unexpected(std::string("libsodium could not be initialised"));
    // Four characters carry three bytes, and the extra 3 leave room for an incomplete last group:
    // 56 characters get 45 bytes of room, of which a key line fills 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    // Decoding stops at the first character that is not base64 and reports the place in end, so
    // the second test refuses text with anything behind the base64. No characters are set to be
    // ignored, so a space or line break is refused too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::unexpected(std::string("not base64"));
    out.resize(length);
    return out;
}

std::string key_id_hex(std::array<std::uint8_t, 8> const& id)
{
    // minisign stores the id little-endian and prints it as a number.
    std::string out;
    // Goes from the last byte to the first: the bytes 1, 2 and six zeros print as
    // 0000000000000201.
    for (std::size_t i = id.size(); i-- > 0;)
        out += fmt::format("{:02X}", id[i]);
    return out;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text)
{
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("a public key file has an untrusted comment line and a key line"));
    auto raw = base64_decode(lines[1]);
    if (!raw)
        return std::unexpected("the key line is " + raw.error());
    // 42 bytes are the 2 of the algorithm, 8 of the key id and 32 of the key, which is where the
    // offsets 2 and 10 below come from.
    if (raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return std::unexpected(std::string("the key line holds no Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64)
{
    // The setting is base64 around the whole key file, whose key line is base64 again, so a key is
    // decoded twice on this path.
    auto file = base64_decode(base64);
    if (!file)
        return std::unexpected("the updater key setting is " + file.error());
    return parse_public_key_file(*file);
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text)
{
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("a signature file has four lines: untrusted comment, signature, trusted comment, global signature"));
    auto raw = base64_decode(lines[1]);
    // 74 bytes are the 2 of the algorithm, 8 of the key id and 64 of the signature.
    if (!raw || raw->size() != 74)
        return std::unexpected(std::string("the signature line does not hold a signature"));
    Signature signature;
    // The two marks differ only in case: "ED" signs the digest of the file, "Ed" the file itself.
    auto algorithm = raw->substr(0, 2);
    if (algorithm == "ED")
        signature.prehashed = true;
    else if (algorithm != "Ed")
        return std::unexpected(std::string("the signature uses an unknown algorithm"));
    std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
    std::memcpy(signature.signature.data(), raw->data() + 10, 64);
    // The prefix is cut off because the global signature covers only the text behind it.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return std::unexpected(std::string("the global signature line does not hold a signature"));
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

namespace {

// The checks around the file signature: the signature file readable and of our key, the
// file signature (checked by file_signed over the parsed signature), then the global
// signature. On success, the trusted comment.
template<typename FileSigned>
std::expected<std::string, VerifyFailure> check(PublicKey const& key, std::string_view signature_file, FileSigned file_signed)
{
    if (!sodium_ready())
        return std::unexpected(VerifyFailure { VerifyError::Unreadable, "libsodium could not be initialised" });
    auto signature = parse_signature_file(signature_file);
    if (!signature)
        return std::unexpected(VerifyFailure { VerifyError::Unreadable, "the update's signature cannot be read: " + signature.error() });
    // The id is only a label that allows a clearer error; what proves the key are the two
    // signature checks below.
    if (signature->key_id != key.key_id)
        return std::unexpected(VerifyFailure { VerifyError::OtherKey,
            fmt::format("the update is signed with another key ({}), not the one this build trusts ({})", key_id_hex(signature->key_id),
                key_id_hex(key.key_id)) });
    // The lambda's own error means the file could not be checked and is passed on as it is; false
    // means it was checked and does not match.
    if (!NUVRA_TRY_VALUE(file_signed(*signature)))
        return std::unexpected(VerifyFailure { VerifyError::FileSignature, "the update's signature does not match the downloaded archive" });
    // The signed message is the 64 signature bytes followed by the comment, 84 bytes for a comment
    // of 20. This ties the comment to this one file signature, so one taken from another signature
    // file fails.
    std::string covered(reinterpret_cast<char const*>(signature->signature.data()), signature->signature.size());
    covered += signature->trusted_comment;
    if (crypto_sign_verify_detached(signature->global_signature.data(), reinterpret_cast<unsigned char const*>(covered.data()), covered.size(),
            key.key.data())
        != 0)
        return std::unexpected(VerifyFailure { VerifyError::TrustedComment, "the update's trusted comment is not covered by its signature" });
    return signature->trusted_comment;
}

bool digest_signed(PublicKey const& key, Signature const& signature, crypto_generichash_state& state)
{
    // The digest must have the length the state was set up with, crypto_generichash_BYTES_MAX in
    // both callers. Finishing the state uses it up, so each check needs a new one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
}

std::expected<bool, VerifyFailure> unreadable_file(std::filesystem::path const& path, int err)
{
    return std::unexpected(VerifyFailure { VerifyError::Unreadable, fmt::format("the downloaded archive {} cannot be read: {}", path.string(), std::strerror(err)) });
}

}

std::expected<std::string, VerifyFailure> verify(PublicKey const& key, std::string_view signature_file, std::span<std::uint8_t const> data)
{
    return check(key, signature_file, [&](Signature const& signature) -> std::expected<bool, VerifyFailure> {
        if (!signature.prehashed)
            return crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data()) == 0;
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        crypto_generichash_update(&state, data.data(), data.size());
        return digest_signed(key, signature, state);
    });
}

std::expected<std::string, VerifyFailure> verify_file(
    PublicKey const& key, std::string_view signature_file, std::filesystem::path const& path, std::size_t max_whole_file_bytes)
{
    return check(key, signature_file, [&](Signature const& signature) -> std::expected<bool, VerifyFailure> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return unreadable_file(path, errno);
        // A prehashed signature needs only this 64 KiB window; for the other kind the buffer stays
        // empty until the file's size is known and within the limit.
        std::vector<std::uint8_t> buffer(signature.prehashed ? std::size_t { 1 } << 16 : 0);
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        if (!signature.prehashed) {
            // A whole-file signature needs the whole file at once: only a small one.
            struct stat info { };
            if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) > max_whole_file_bytes) {
                ::close(fd);
                return std::unexpected(VerifyFailure { VerifyError::Unreadable,
                    fmt::format("the update's signature is not prehashed and the archive is over the {} bytes such a signature may cover", max_whole_file_bytes) });
            }
            buffer.resize(static_cast<std::size_t>(info.st_size));
        }
        std::size_t filled = 0;
        // With a prehashed signature each read starts at the front of the buffer and is hashed
        // until the file ends; otherwise reads are appended until the buffer is full. A prehashed
        // file of 150000 bytes can arrive as 65536, 65536 and 18928.
        for (;;) {
            if (signature.prehashed)
                filled = 0;
            if (filled == buffer.size() && !signature.prehashed)
                break;
            auto n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Saved first because close may change errno.
                int err = errno;
                ::close(fd);
                return unreadable_file(path, err);
            }
            if (n == 0)
                break;
            if (signature.prehashed)
                crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
            else
                filled += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (signature.prehashed)
            return digest_signed(key, signature, state);
        // filled is used rather than the buffer's size, so a file that became shorter after fstat
        // is checked on the bytes really read.
        return crypto_sign_verify_detached(signature.signature.data(), buffer.data(), filled, key.key.data()) == 0;
    });
}

}
