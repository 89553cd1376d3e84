#include "platform/audio_clip.hpp"

#include <bit>
#include <fmt/format.h>
#include <fstream>
#include <optional>

namespace nuvra::platform {

static_assert(std::endian::native == std::endian::little, "clips keep little-endian samples as they are");

namespace {

constexpr std::uint16_t wave_format_pcm = 1;
constexpr std::uint16_t wave_format_ieee_float = 3;
constexpr std::uint16_t wave_format_extensible = 0xFFFE;

std::uint16_t u16_at(std::span<std::byte const> bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) | (std::to_integer<unsigned>(bytes[offset + 1]) << 8));
}

std::uint32_t u32_at(std::span<std::byte const> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(u16_at(bytes, offset)) | (static_cast<std::uint32_t>(u16_at(bytes, offset + 2)) << 16);
}

bool tag_at(std::span<std::byte const> bytes, std::size_t offset, char const (&tag)[5])
{
    return std::memcmp(bytes.data() + offset, tag, 4) == 0;
}

std::optional<SampleFormat> format_of(std::uint16_t tag, std::uint16_t bits)
{
    if (tag == wave_format_pcm) {
        switch (bits) {
        case 8: return SampleFormat::U8;
        case 16: return SampleFormat::I16;
        case 24: return SampleFormat::I24;
        case 32: return SampleFormat::I32;
        default: return std::nullopt;
        }
    }
    if (tag == wave_format_ieee_float) {
        if (bits == 32)
            return SampleFormat::F32;
        if (bits == 64)
            return SampleFormat::F64;
    }
    return std::nullopt;
}

}

std::expected<AudioClip, std::string> parse_wav(std::span<std::byte const> bytes)
{
    if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE"))
        return std::unexpected("not a RIFF/WAVE file");

    std::optional<StreamConfig> config;
    std::size_t offset = 12;
    while (offset + 8 <= bytes.size()) {
        std::uint32_t const size = u32_at(bytes, offset + 4);
        std::size_t const body = offset + 8;
        std::size_t const available = bytes.size() - body;
        if (tag_at(bytes, offset, "fmt ")) {
            if (size < 16 || size > available)
                return std::unexpected("truncated fmt chunk");
            std::uint16_t tag = u16_at(bytes, body);
            std::uint16_t const channels = u16_at(bytes, body + 2);
            std::uint32_t const rate = u32_at(bytes, body + 4);
            std::uint16_t const bits = u16_at(bytes, body + 14);
            if (tag == wave_format_extensible) {
                if (size < 40)
                    return std::unexpected("truncated extensible fmt chunk");
                tag = u16_at(bytes, body + 24); // the sub-format GUID starts with the format tag
            }
            auto format = format_of(tag, bits);
            if (!format)
                return std::unexpected(fmt::format("unsupported WAV encoding (format tag {}, {} bits)", tag, bits));
            if (channels == 0 || rate == 0)
                return std::unexpected("WAV file declares zero channels or a zero sample rate");
            config = StreamConfig { channels, rate, *format };
        } else if (tag_at(bytes, offset, "data")) {
            if (!config)
                return std::unexpected("data chunk before the fmt chunk");
            AudioClip clip { .config = *config, .data = {} };
            std::size_t const length = std::min<std::size_t>(size, available) / clip.frame_bytes() * clip.frame_bytes();
            clip.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body), bytes.begin() + static_cast<std::ptrdiff_t>(body + length));
            return clip;
        }
        if (size > available)
            break;
        offset = body + size + (size & 1U);
    }
    return std::unexpected(config ? "no data chunk" : "no fmt chunk");
}

std::expected<AudioClip, std::string> load_wav(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("cannot open {}", path.string()));
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(fmt::format("cannot read {}", path.string()));
    auto clip = parse_wav(std::as_bytes(std::span(raw)));
    if (!clip)
        return std::unexpected(fmt::format("{}: {}", path.string(), clip.error()));
    return clip;
}

}
