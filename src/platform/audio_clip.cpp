/*
 * Locates the samples in RIFF/WAVE data by walking its chunk headers, then delivers them either as
 * one clip in memory or piece by piece from an open file. Both routes share one parser that sees
 * its source only through a reader callback: a plain copy for bytes in memory, a positioned read
 * for a file. The layout it returns is already cut to the bytes present, and the later sample
 * reads rely on that. An open file owns its descriptor and hands it over on a move, so it is
 * closed once.
 */
#include "platform/audio_clip.hpp"

#include "support/try.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nuvra::platform {

// Header fields are assembled byte by byte and do not depend on this; the sample bytes do, because
// they are copied without conversion.
static_assert(std::endian::native == std::endian::little, "clips keep little-endian samples as they are");

namespace {

constexpr std::uint16_t wave_format_pcm = 1;
constexpr std::uint16_t wave_format_ieee_float = 3;
constexpr std::uint16_t wave_format_extensible = 0xFFFE;

// Low byte first, so 44 AC (hex) gives 0xAC44 = 44100. There is no bounds check: the caller must
// have offset + 1 inside the span.
std::uint16_t u16_at(std::span<std::byte const> bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) | (std::to_integer<unsigned>(bytes[offset + 1]) << 8));
}

std::uint32_t u32_at(std::span<std::byte const> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(u16_at(bytes, offset)) | (static_cast<std::uint32_t>(u16_at(bytes, offset + 2)) << 16);
}

// The array type admits only four-letter literals plus their terminator, so "fmt " needs its
// trailing space.
bool tag_at(std::span<std::byte const> bytes, std::size_t offset, char const (&tag)[5])
{
    return std::memcmp(bytes.data() + offset, tag, 4) == 0;
}

// Eight-bit PCM in WAV is unsigned while the wider sizes are signed, hence U8 beside I16, I24 and
// I32.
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

// The format must come before the samples, since the data length is rounded with it. Parsing ends
// at the first data chunk, so anything after that is not looked at.
std::expected<WavLayout, std::string> parse_wav_layout(std::uint64_t size, WavReader const& read)
{
    std::array<std::byte, 12> riff {};
    if (size < riff.size())
        return std::unexpected("not a RIFF/WAVE file");
    NUVRA_TRY(read(0, riff));
    if (!tag_at(riff, 0, "RIFF") || !tag_at(riff, 8, "WAVE"))
        return std::unexpected("not a RIFF/WAVE file");

    std::optional<StreamConfig> config;
    std::uint64_t offset = 12;
    // A whole 8-byte header must fit. This also keeps the subtraction for the available bytes from
    // wrapping below zero.
    while (offset + 8 <= size) {
        std::array<std::byte, 8> header {};
        NUVRA_TRY(read(offset, header));
        std::uint32_t const chunk_size = u32_at(header, 4);
        std::uint64_t const body = offset + 8;
        std::uint64_t const available = size - body;
        if (tag_at(header, 0, "fmt ")) {
            // Unlike sample data, a format chunk that runs past the end is refused. The bit depth
            // at offset 14 is the last field read from the basic form, which makes 16 bytes the
            // minimum.
            if (chunk_size < 16 || chunk_size > available)
                return std::unexpected("truncated fmt chunk");
            std::array<std::byte, 40> fmt_body {};
            // A longer chunk is read only up to 40 bytes; the step to the next chunk still uses
            // its full size.
            auto const fmt_bytes = std::span(fmt_body).first(std::min<std::size_t>(chunk_size, fmt_body.size()));
            NUVRA_TRY(read(body, fmt_bytes));
            std::uint16_t tag = u16_at(fmt_bytes, 0);
            std::uint16_t const channels = u16_at(fmt_bytes, 2);
            std::uint32_t const rate = u32_at(fmt_bytes, 4);
            std::uint16_t const bits = u16_at(fmt_bytes, 14);
            if (tag == wave_format_extensible) {
                if (chunk_size < 40)
                    return std::unexpected("truncated extensible fmt chunk");
                tag = u16_at(fmt_bytes, 24); // the sub-format GUID starts with the format tag
            }
            auto format = format_of(tag, bits);
            if (!format)
                return std::unexpected(fmt::format("unsupported WAV encoding (format tag {}, {} bits)", tag, bits));
            // Zero channels would make the frame size below zero, and the rounding divides by it.
            if (channels == 0 || rate == 0)
                return std::unexpected("WAV file declares zero channels or a zero sample rate");
            config = StreamConfig { channels, rate, *format };
        } else if (tag_at(header, 0, "data")) {
            if (!config)
                return std::unexpected("data chunk before the fmt chunk");
            std::uint64_t const frame = sample_format_bytes(config->sample_format) * config->channels;
            // For 16-bit stereo a frame is 4 bytes: a declared size of 0xFFFFFFFF with 1002 bytes
            // present gives 1002 / 4 * 4 = 1000.
            return WavLayout { .config = *config, .data_offset = body, .data_bytes = std::min<std::uint64_t>(chunk_size, available) / frame * frame };
        }
        // Nothing can follow a chunk that reaches past the end, so the walk stops and the error
        // tells which chunk was still missing.
        if (chunk_size > available)
            break;
        // Chunks are padded to an even length and the size does not count the pad byte: a body at
        // 20 with size 5 puts the next header at 26.
        offset = body + chunk_size + (chunk_size & 1U);
    }
    return std::unexpected(config ? "no data chunk" : "no fmt chunk");
}

std::expected<AudioClip, std::string> parse_wav(std::span<std::byte const> bytes)
{
    auto layout = NUVRA_TRY_VALUE(parse_wav_layout(bytes.size(), [&](std::uint64_t offset, std::span<std::byte> buffer) -> std::expected<void, std::string> {
        // No check is needed here because the parser asks only for ranges within the size it was
        // given.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
        return {};
    }));
    auto const data = bytes.subspan(layout.data_offset, layout.data_bytes);
    return AudioClip { .config = layout.config, .data = std::vector<std::byte>(data.begin(), data.end()) };
}

std::expected<AudioClip, std::string> load_wav(std::filesystem::path const& path)
{
    auto file = NUVRA_TRY_VALUE(WavFile::open(path));
    // The buffer gets its full size before the read, which writes through a raw pointer and cannot
    // grow it.
    AudioClip clip { .config = file.layout().config, .data = std::vector<std::byte>(file.layout().data_bytes) };
    NUVRA_TRY(file.read_frames(0, file.frames(), clip.data.data()));
    return clip;
}

namespace {

// Reads the whole buffer at `offset`, through short reads and interruptions.
std::expected<void, std::string> read_at(int fd, std::filesystem::path const& path, std::uint64_t offset, std::span<std::byte> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        // pread takes its own offset and leaves the descriptor's position alone, which is what
        // lets several threads read one file at once.
        ssize_t const got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
        // Zero means end of file; without this case the loop would never finish on a file that
        // shrank after it was opened.
        if (got == 0)
            return std::unexpected(fmt::format("cannot read {}: the file became shorter", path.string()));
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}

std::expected<WavFile, std::string> WavFile::open(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot open {}", path.string()));
    struct stat info { };
    // The size is used as the parser's limit, so only a regular file will do. No object owns the
    // descriptor until the end of this function, so each failure closes it by hand.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(fmt::format("cannot read {}: not a regular file", path.string()));
    }
    auto layout = parse_wav_layout(static_cast<std::uint64_t>(info.st_size), [&](std::uint64_t offset, std::span<std::byte> buffer) {
        return read_at(fd, path, offset, buffer);
    });
    if (!layout) {
        ::close(fd);
        // Errors from read_at already name the path, those of the parser do not; the prefix tells
        // them apart so that the path appears once.
        return std::unexpected(layout.error().starts_with("cannot read ") ? layout.error() : fmt::format("{}: {}", path.string(), layout.error()));
    }
    return WavFile(fd, path, *layout);
}

WavFile::WavFile(int fd, std::filesystem::path path, WavLayout layout)
    : m_fd(fd)
    , m_path(std::move(path))
    , m_layout(layout)
{
}

// The source is left with -1, which its destructor takes as nothing to close.
WavFile::WavFile(WavFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::move(other.m_path))
    , m_layout(other.m_layout)
{
}

WavFile& WavFile::operator=(WavFile&& other) noexcept
{
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_layout = other.m_layout;
    }
    return *this;
}

WavFile::~WavFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<void, std::string> WavFile::read_frames(std::size_t position, std::size_t count, std::byte* out) const
{
    std::size_t const bytes = frame_bytes();
    // With samples starting at byte 44 and 4-byte frames, position 100 reads from 44 + 400 = 444.
    // The range is not checked here, and out must have room for count whole frames.
    return read_at(m_fd, m_path, m_layout.data_offset + std::uint64_t { position } * bytes, std::span(out, count * bytes));
}

}
