/*
 * Checks parse_wav and load_wav against WAV files assembled in memory and against one written by
 * the sox command. WavBuilder gathers chunks and bytes() puts the RIFF header in front, so a table
 * row can describe a whole file in one expression. The two table tests run each row through
 * parse_wav and compare the config and sample data, or the exact error text. The remaining two go
 * through load_wav.
 */
#include "platform/audio_clip.hpp"
#include "test_support/temp_dir.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>

namespace nuvra::platform {
namespace {

// A WAV file built chunk by chunk, so that odd layouts can be described.
class WavBuilder {
public:
    WavBuilder& fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::optional<std::uint16_t> sub_format = std::nullopt)
    {
        std::vector<std::byte> body;
        put16(body, tag);
        put16(body, channels);
        put32(body, rate);
        // Byte rate and frame size follow from the other fields: 2 channels of 16 bits at 48000 Hz
        // give 192000 bytes per second and 4 bytes per frame.
        put32(body, rate * channels * bits / 8);
        put16(body, static_cast<std::uint16_t>(channels * bits / 8));
        put16(body, bits);
        if (sub_format) {
            // The extension holds its length (22), the valid bits, a zero channel mask and a
            // 16-byte sub-format whose first two bytes carry the real format tag. The other 14 are
            // filler, so a parser that insisted on the standard GUID tail would fail the
            // extensible case.
            put16(body, 22);
            put16(body, bits);
            put32(body, 0);
            put16(body, *sub_format);
            body.resize(body.size() + 14, std::byte { 0x11 });
        }
        return chunk("fmt ", body);
    }

    // A declared_size changes the header only, so a chunk can claim more bytes than it has. The
    // array parameter makes a tag of the wrong length a compile error.
    WavBuilder& chunk(char const (&tag)[5], std::vector<std::byte> const& body, std::optional<std::uint32_t> declared_size = std::nullopt)
    {
        for (int i = 0; i < 4; ++i)
            m_chunks.push_back(static_cast<std::byte>(tag[i]));
        put32(m_chunks, declared_size.value_or(static_cast<std::uint32_t>(body.size())));
        m_chunks.insert(m_chunks.end(), body.begin(), body.end());
        // RIFF aligns chunks to two bytes without counting the pad: a 3-byte LIST body takes 4
        // bytes but declares 3. With a declared_size no pad is added, so the file ends where the
        // body does.
        if (body.size() % 2 == 1 && !declared_size)
            m_chunks.push_back(std::byte { 0 });
        return *this;
    }

    std::vector<std::byte> bytes() const
    {
        std::vector<std::byte> out;
        for (char c : std::string_view("RIFF"))
            out.push_back(static_cast<std::byte>(c));
        // The RIFF size leaves out its own 8-byte header but includes the WAVE tag, hence the 4.
        put32(out, static_cast<std::uint32_t>(4 + m_chunks.size()));
        for (char c : std::string_view("WAVE"))
            out.push_back(static_cast<std::byte>(c));
        out.insert(out.end(), m_chunks.begin(), m_chunks.end());
        return out;
    }

    static void put16(std::vector<std::byte>& out, std::uint16_t value)
    {
        out.push_back(static_cast<std::byte>(value & 0xFF));
        out.push_back(static_cast<std::byte>(value >> 8));
    }
    static void put32(std::vector<std::byte>& out, std::uint32_t value)
    {
        put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
        put16(out, static_cast<std::uint16_t>(value >> 16));
    }

private:
    std::vector<std::byte> m_chunks;
};

std::vector<std::byte> bytes_of(std::initializer_list<int> values)
{
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

TEST(AudioClip, ParsesTheEncodingsAFileMayUse)
{
    struct Case {
        char const* name;
        std::vector<std::byte> file;
        StreamConfig config;
        std::size_t data_bytes;
    };
    // Eight bytes despite the name. Payloads in the table all count up from 1, so this vector is
    // the expected data for the shorter ones too.
    auto const four = bytes_of({ 1, 2, 3, 4, 5, 6, 7, 8 });
    // Only whole frames count: mono 16-bit has 2-byte frames, so 5 bytes present leave 4; stereo
    // 16-bit has 4-byte frames, so 6 bytes also leave 4.
    std::vector<Case> const cases {
        { "pcm16 stereo", WavBuilder().fmt_chunk(1, 2, 48000, 16).chunk("data", four).bytes(), { 2, 48000, SampleFormat::I16 }, 8 },
        { "pcm8 is unsigned", WavBuilder().fmt_chunk(1, 1, 8000, 8).chunk("data", four).bytes(), { 1, 8000, SampleFormat::U8 }, 8 },
        { "pcm24", WavBuilder().fmt_chunk(1, 1, 44100, 24).chunk("data", bytes_of({ 1, 2, 3, 4, 5, 6 })).bytes(), { 1, 44100, SampleFormat::I24 }, 6 },
        { "float32", WavBuilder().fmt_chunk(3, 1, 16000, 32).chunk("data", four).bytes(), { 1, 16000, SampleFormat::F32 }, 8 },
        { "float64", WavBuilder().fmt_chunk(3, 1, 16000, 64).chunk("data", four).bytes(), { 1, 16000, SampleFormat::F64 }, 8 },
        { "extensible float", WavBuilder().fmt_chunk(0xFFFE, 2, 96000, 32, 3).chunk("data", four).bytes(), { 2, 96000, SampleFormat::F32 }, 8 },
        { "odd chunk before data is padded", WavBuilder().fmt_chunk(1, 1, 22050, 16).chunk("LIST", bytes_of({ 9, 9, 9 })).chunk("data", four).bytes(), { 1, 22050, SampleFormat::I16 }, 8 },
        { "streamed size is cut to the bytes present", WavBuilder().fmt_chunk(1, 1, 22050, 16).chunk("data", bytes_of({ 1, 2, 3, 4, 5 }), 0xFFFFFFFF).bytes(), { 1, 22050, SampleFormat::I16 }, 4 },
        { "partial trailing frame is dropped", WavBuilder().fmt_chunk(1, 2, 8000, 16).chunk("data", bytes_of({ 1, 2, 3, 4, 5, 6 })).bytes(), { 2, 8000, SampleFormat::I16 }, 4 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = parse_wav(c.file);
        ASSERT_TRUE(clip) << clip.error();
        EXPECT_EQ(clip->config, c.config);
        ASSERT_EQ(clip->data.size(), c.data_bytes);
        EXPECT_TRUE(std::equal(clip->data.begin(), clip->data.end(), four.begin()));
    }
}

TEST(AudioClip, RefusesFilesItCannotPlay)
{
    struct Case {
        char const* name;
        std::vector<std::byte> file;
        std::string error;
    };
    // Errors are matched whole, so rewording one in the parser means changing this table.
    std::vector<Case> const cases {
        { "not riff", bytes_of({ 'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E' }), "not a RIFF/WAVE file" },
        { "no fmt", WavBuilder().chunk("data", bytes_of({ 0, 0 })).bytes(), "data chunk before the fmt chunk" },
        { "no data", WavBuilder().fmt_chunk(1, 1, 8000, 16).bytes(), "no data chunk" },
        { "zero channels", WavBuilder().fmt_chunk(1, 0, 8000, 16).chunk("data", {}).bytes(), "WAV file declares zero channels or a zero sample rate" },
        { "zero rate", WavBuilder().fmt_chunk(1, 1, 0, 16).chunk("data", {}).bytes(), "WAV file declares zero channels or a zero sample rate" },
        { "a-law", WavBuilder().fmt_chunk(6, 1, 8000, 8).chunk("data", {}).bytes(), "unsupported WAV encoding (format tag 6, 8 bits)" },
        { "truncated fmt", WavBuilder().chunk("fmt ", bytes_of({ 1, 0, 1, 0 })).bytes(), "truncated fmt chunk" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = parse_wav(c.file);
        ASSERT_FALSE(clip);
        EXPECT_EQ(clip.error(), c.error);
    }
}

TEST(AudioClip, ReadsWhatSoxWritesSampleForSample)
{
    testing::TempDir dir;
    auto const wav = dir.path() / "tone.wav";
    auto const raw = dir.path() / "tone.raw";
    // Needs sox on the PATH; a missing program gives a non-zero status and fails here. The second
    // command produces the same samples without a header, a reference that does not depend on the
    // parser.
    ASSERT_EQ(std::system(fmt::format("sox -n -r 22050 -c 2 -b 16 -e signed {} synth 0.25 sine 440 sine 660 2>/dev/null", wav.string()).c_str()), 0);
    ASSERT_EQ(std::system(fmt::format("sox {} -t raw {} 2>/dev/null", wav.string(), raw.string()).c_str()), 0);

    auto clip = load_wav(wav);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->config, (StreamConfig { 2, 22050, SampleFormat::I16 }));
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Has to stop the test on a mismatch, because memcmp reads expected.size() bytes from both
    // buffers.
    ASSERT_EQ(clip->data.size(), expected.size());
    EXPECT_EQ(std::memcmp(clip->data.data(), expected.data(), expected.size()), 0);
    // A quarter second is 5512.5 frames; the integer division expects 5512.
    EXPECT_EQ(clip->frames(), 22050U / 4);
}

TEST(AudioClip, MissingFileNamesThePath)
{
    auto clip = load_wav("/nonexistent/nuvra.wav");
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "cannot open /nonexistent/nuvra.wav");
}

}
}
