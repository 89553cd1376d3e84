/*
 * Pins the exact bytes of the 44-byte WAV header, the checks wav_payload makes before it hands out
 * the PCM, and the conversion of float samples to 16-bit integers. Files are built with
 * wav_file_bytes, then cut or patched to provoke one refusal at a time. For samples, a table fixes
 * the scalar rule f32_to_s16 first, and that function is then the reference for the bulk
 * append_canonical_samples with AVX2 allowed and disallowed.
 */
#include "recording_shared/format.hpp"
#include "recording_shared/simd.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace nuvra::recording_shared {
namespace {

// Multi-byte fields are little-endian: 0x80 0x3E is 0x3E80 = 16000 samples per second, and 0x00
// 0x7D is 0x7D00 = 32000 bytes per second, two for each sample. The RIFF size is the data size
// plus 36.
TEST(WavSegmentHeader, FullSegmentHeaderIsByteExact)
{
    // RIFF size 320036 = 0x0004E224, data size 320000 = 0x0004E200.
    std::array<std::uint8_t, 44> expected = {
        'R',
        'I',
        'F',
        'F',
        0x24,
        0xE2,
        0x04,
        0x00,
        'W',
        'A',
        'V',
        'E',
        'f',
        'm',
        't',
        ' ',
        0x10,
        0x00,
        0x00,
        0x00,
        0x01,
        0x00,
        0x01,
        0x00,
        0x80,
        0x3E,
        0x00,
        0x00,
        0x00,
        0x7D,
        0x00,
        0x00,
        0x02,
        0x00,
        0x10,
        0x00,
        'd',
        'a',
        't',
        'a',
        0x00,
        0xE2,
        0x04,
        0x00,
    };
    EXPECT_EQ(WavSegmentHeader::bytes_for(320'000), expected);
}

TEST(WavSegmentHeader, SizeFieldsSaturateInsteadOfWrapping)
{
    // The RIFF field holds data_size + 36 and is the first to run out. At 0xFFFFFFDB the sum is
    // exactly 0xFFFFFFFF; one byte more would wrap it to 0, so it stays at the maximum while the
    // data field still counts on to 0xFFFFFFDC. At 2^32 the data field is capped as well.
    struct Case {
        std::uint64_t data_size;
        std::uint32_t riff;
        std::uint32_t data;
    };
    for (auto c : { Case { 0, 36, 0 }, Case { 0xFFFFFFFFull - 36, 0xFFFFFFFF, 0xFFFFFFDB }, Case { 0xFFFFFFFFull - 35, 0xFFFFFFFF, 0xFFFFFFDC },
             Case { 0x1'0000'0000ull, 0xFFFFFFFF, 0xFFFFFFFF } }) {
        auto h = WavSegmentHeader::bytes_for(c.data_size);
        // Puts four bytes back together with the lowest first, so the check does not depend on the
        // byte order of the machine.
        auto u32 = [&](std::size_t at) { return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 | std::uint32_t(h[at + 3]) << 24; };
        EXPECT_EQ(u32(4), c.riff) << c.data_size;
        EXPECT_EQ(u32(40), c.data) << c.data_size;
    }
}

TEST(WavFile, HeaderThenPcmAndPayloadChecks)
{
    std::vector<std::uint8_t> pcm = { 1, 2, 3, 4 };
    auto file = wav_file_bytes(pcm);
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 44, file.end()), pcm);
    auto payload = wav_payload(file);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->size(), 4u);

    // Both cuts keep a header that announces 4 bytes, yet the messages are about length and
    // alignment, so those checks come before the header is compared with the payload. 43 bytes is
    // one short of a header; 45 leaves one byte, half a sample.
    EXPECT_EQ(wav_payload(std::span(file).first(43)).error(), "WAV segment is shorter (43 bytes) than the 44-byte header.");
    EXPECT_EQ(wav_payload(std::span(file).first(45)).error(), "PCM byte length 1 is not aligned to 2-byte Int16 samples.");
    EXPECT_TRUE(wav_payload(wav_file_bytes({}))) << "a header alone is an empty, valid segment";
    // A payload of exactly kSegmentBytes is still accepted. The next case adds two bytes rather
    // than one so that it passes the alignment check and reaches the size limit.
    EXPECT_TRUE(wav_payload(wav_file_bytes(std::vector<std::uint8_t>(kSegmentBytes))));
    EXPECT_EQ(wav_payload(wav_file_bytes(std::vector<std::uint8_t>(kSegmentBytes + 2))).error(),
        "WAV segment holds 320002 bytes of PCM, more than the 320000 of a segment.");
}

TEST(WavFile, AHeaderThatDoesNotDescribeThePayloadIsRefused)
{
    // One field wrong at a time, each at its offset: what a damaged or foreign file looks like.
    struct Case {
        char const* what;
        std::size_t at;
        // Overwrites only as many bytes as are listed. A single 18 at offset 16 changes the low
        // byte of the little-endian chunk size, so 16 becomes 18; 0x80 0xBB is 48000.
        std::vector<std::uint8_t> bytes;
    };
    Case const cases[] = {
        { "not RIFF", 0, { 'R', 'I', 'F', 'X' } },
        { "RIFF size", 4, { 0, 0, 0, 0 } },
        { "not WAVE", 8, { 'W', 'A', 'V', 'X' } },
        { "no fmt chunk", 12, { 'f', 'm', 't', 'X' } },
        { "format chunk size", 16, { 18 } },
        { "not PCM (float)", 20, { 3 } },
        { "stereo", 22, { 2 } },
        { "48 kHz", 24, { 0x80, 0xBB, 0, 0 } },
        { "byte rate", 28, { 0, 0, 0, 0 } },
        { "block align", 32, { 4 } },
        { "8-bit", 34, { 8 } },
        { "no data chunk", 36, { 'd', 'a', 't', 'X' } },
        { "data size shorter than the payload", 40, { 2, 0, 0, 0 } },
    };
    std::vector<std::uint8_t> const pcm { 1, 2, 3, 4 };
    std::vector<std::uint8_t> const good = wav_file_bytes(pcm);
    // The unpatched file must pass first, otherwise the refusals below would not show that the
    // patched field caused them.
    ASSERT_TRUE(wav_payload(good));
    for (auto const& c : cases) {
        auto bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
        auto payload = wav_payload(bad);
        ASSERT_FALSE(payload) << c.what;
        EXPECT_EQ(payload.error(), "WAV segment header does not describe 4 bytes of 16 kHz mono 16-bit PCM.") << c.what;
    }
    // 44 bytes of 'A' before the PCM: the shape the writer never makes.
    std::vector<std::uint8_t> letters(kWavHeaderBytes, 'A');
    letters.insert(letters.end(), { 1, 2, 3, 4 });
    EXPECT_FALSE(wav_payload(letters));
}

TEST(CanonicalConversion, ClampsScalesAndTruncatesTowardZero)
{
    // Negative values scale by 32768 and positive ones by 32767, so both ends of the range are
    // reached without overflow: -0.5 gives -16384, while 0.5 gives 16383.5, cut to 16383.
    // Infinities clamp like any value out of range, and NaN becomes 0.
    struct Case {
        float in;
        std::int16_t out;
    };
    Case const cases[] = {
        { 1.0f, 32767 },
        { -1.0f, -32768 },
        { 0.5f, 16383 },
        { -0.5f, -16384 },
        { 2.0f, 32767 },
        { -2.0f, -32768 },
        { 0.0f, 0 },
        { -0.0f, 0 },
        // 0.99999 * 32767 = 32766.67 -> 32766 (truncated, not rounded)
        { 0.99999f, 32766 },
        // -1/65536 * 32768 = -0.5 -> 0 (toward zero)
        { -1.0f / 65536.0f, 0 },
        { 1.0f / 32767.0f, 1 },
        { std::numeric_limits<float>::infinity(), 32767 },
        { -std::numeric_limits<float>::infinity(), -32768 },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
    };
    for (auto c : cases)
        EXPECT_EQ(f32_to_s16(c.in), c.out) << c.in;
}

TEST(CanonicalConversion, VectorAndPortablePathsAgreeWithTheScalarRule)
{
    // Edge values and a ramp, an odd count so both paths also run their tails.
    std::vector<float> samples = { 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 0.0f, -0.0f, 0.99999f, -1.0f / 65536.0f,
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(), 1e-30f, -1e-30f, 32767.5f / 32767.0f };
    // The 2001 ramp steps and the 17 edge values make 2018 samples, which leaves two over after
    // groups of 8 or 16. Dividing by 997 takes the ramp slightly past 1 at both ends, so clamping
    // is covered too.
    for (int i = -1000; i <= 1000; ++i)
        samples.push_back(static_cast<float>(i) / 997.0f);
    for (bool allowed : { true, false }) {
        set_avx2_allowed(allowed);
        std::vector<std::uint8_t> out;
        append_canonical_samples(samples, out);
        ASSERT_EQ(out.size(), 2 * samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The two bytes are joined as an int and the cast restores the sign: 0x00 0x80 gives
            // 0x8000, read as -32768.
            auto v = static_cast<std::int16_t>(out[2 * i] | out[2 * i + 1] << 8);
            ASSERT_EQ(v, f32_to_s16(samples[i])) << "sample " << i << " (" << samples[i] << "), avx2 allowed " << allowed;
        }
    }
    // The switch outlives this test, so it is put back for those that run later in the same
    // process.
    set_avx2_allowed(true);
}

TEST(CanonicalConversion, AppendsLittleEndianPairs)
{
    // The byte already present must survive, which shows that the function appends. After it come
    // -32768 as 00 80, 32767 as FF 7F and 16383 as FF 3F.
    std::vector<std::uint8_t> out = { 0xAA };
    std::vector<float> samples = { -1.0f, 1.0f, 0.5f };
    append_canonical_samples(samples, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t> { 0xAA, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x3F }));
}

}
}
