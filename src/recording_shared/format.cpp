/*
 * Turns float audio into 16-bit little-endian PCM, builds the WAV header that goes in front of it,
 * and checks stored segments when they are read back. Samples are appended to a caller's byte
 * buffer, by a vector loop where the CPU allows it and a scalar one otherwise; both must give
 * identical bytes. Writing and reading share one header builder: the reader rebuilds the header
 * from the payload's length and compares, so a change to the builder also changes which existing
 * files are accepted. Nothing here keeps state between calls.
 */
#include "recording_shared/format.hpp"

#include "recording_shared/simd.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nuvra::recording_shared {

namespace {

void put_u16(std::uint8_t* at, std::uint16_t v)
{
    at[0] = static_cast<std::uint8_t>(v & 0xFF);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// The array reference admits only four-character literals; their terminating NUL is the fifth
// element and is not copied.
void put_tag(std::uint8_t* at, char const (&tag)[5]) { std::copy(tag, tag + 4, at); }

// A plain cast would keep the low 32 bits, so 2^32 + 10 would be stored as 10.
std::uint32_t saturate_u32(std::uint64_t v)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}

std::string PcmFormatError::message() const
{
    return fmt::format("PCM byte length {} is not aligned to {}-byte Int16 samples.", m_byte_length, kCanonicalBytesPerSample);
}

std::expected<void, PcmFormatError> check_pcm_alignment(std::size_t byte_length)
{
    if (byte_length % kCanonicalBytesPerSample != 0)
        return std::unexpected(PcmFormatError(byte_length));
    return {};
}

namespace {

void convert_scalar(float const* in, std::size_t n, std::uint8_t* at)
{
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned cast keeps the two's complement bits for the byte split: -0.5 gives -16384,
        // which is 0xC000, stored as 00 C0.
        auto v = static_cast<std::uint16_t>(f32_to_s16(in[i]));
        at[0] = static_cast<std::uint8_t>(v & 0xFF);
        at[1] = static_cast<std::uint8_t>(v >> 8);
        at += 2;
    }
}

#if defined(__x86_64__)
// The same steps as f32_to_s16, eight samples at a time. After the clamp to [-1, 1] the
// scaled value is always within the s16 range, so the pack never saturates.
__attribute__((target("avx2"))) void convert_avx2(float const* in, std::size_t n, std::uint8_t* at)
{
    __m256 const lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    __m256 const neg_scale = _mm256_set1_ps(32768.0f), pos_scale = _mm256_set1_ps(32767.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(in + i);
        // An ordered compare of x with itself is false only for NaN. The mask is needed because
        // the max below returns its second operand for NaN, which would turn it into -1 and then
        // -32768.
        __m256 is_number = _mm256_cmp_ps(x, x, _CMP_ORD_Q);
        __m256 c = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
        __m256 negative = _mm256_cmp_ps(c, zero, _CMP_LT_OQ);
        __m256 s = _mm256_blendv_ps(_mm256_mul_ps(c, pos_scale), _mm256_mul_ps(c, neg_scale), negative);
        s = _mm256_and_ps(s, is_number);
        __m256i v = _mm256_cvttps_epi32(s);
        // Packing the low half before the high half keeps the eight samples in input order.
        __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 2 * i), packed);
    }
    // GCC turns the call below into a jump without clearing the upper register halves;
    // dirty halves would slow every later SSE instruction of the thread.
    _mm256_zeroupper();
    // The scalar loop finishes the up to seven samples left: with n = 19, i stops at 16 and three
    // samples go to byte offset 32.
    convert_scalar(in + i, n - i, at + 2 * i);
}
#endif

}

void append_canonical_samples(std::span<float const> samples, std::vector<std::uint8_t>& out)
{
    auto const start = out.size();
    // Resizing may move the buffer, so out.data() is taken only afterwards; bytes already in out
    // stay in front.
    out.resize(start + samples.size() * kCanonicalBytesPerSample);
#if defined(__x86_64__)
    if (avx2_enabled()) {
        convert_avx2(samples.data(), samples.size(), out.data() + start);
        return;
    }
#endif
    convert_scalar(samples.data(), samples.size(), out.data() + start);
}

std::array<std::uint8_t, kWavHeaderBytes> WavSegmentHeader::bytes_for(std::uint64_t data_size, std::uint32_t sample_rate)
{
    std::array<std::uint8_t, kWavHeaderBytes> h {};
    put_tag(&h[0], "RIFF");
    // This size leaves out the tag and the field itself, 8 of the 44 header bytes: 320000 bytes of
    // PCM give 320036.
    put_u32(&h[4], saturate_u32(data_size + 36));
    put_tag(&h[8], "WAVE");
    put_tag(&h[12], "fmt ");
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], kCanonicalChannels);
    put_u32(&h[24], sample_rate);
    // Multiplying in 64 bits lets a huge rate reach the saturation instead of wrapping first;
    // 16000 Hz gives 32000 bytes per second.
    put_u32(&h[28], saturate_u32(std::uint64_t { sample_rate } * kCanonicalChannels * kCanonicalBytesPerSample));
    put_u16(&h[32], kCanonicalChannels * kCanonicalBytesPerSample);
    put_u16(&h[34], kCanonicalBitsPerSample);
    put_tag(&h[36], "data");
    put_u32(&h[40], saturate_u32(data_size));
    return h;
}

std::vector<std::uint8_t> wav_file_bytes(std::span<std::uint8_t const> pcm)
{
    auto header = WavSegmentHeader::bytes_for(pcm.size());
    std::vector<std::uint8_t> file(kWavHeaderBytes + pcm.size());
    std::copy(header.begin(), header.end(), file.begin());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!pcm.empty())
        std::memcpy(file.data() + kWavHeaderBytes, pcm.data(), pcm.size());
    return file;
}

std::expected<std::span<std::uint8_t const>, std::string> wav_payload(std::span<std::uint8_t const> file)
{
    if (file.size() < kWavHeaderBytes)
        return std::unexpected(fmt::format("WAV segment is shorter ({} bytes) than the 44-byte header.", file.size()));
    // A view into the caller's bytes, not a copy: the returned span is valid only as long as they
    // are.
    auto payload = file.subspan(kWavHeaderBytes);
    if (auto aligned = check_pcm_alignment(payload.size()); !aligned)
        return std::unexpected(aligned.error().message());
    // Only the upper bound is checked, so a shorter segment passes, even one with no samples.
    if (payload.size() > kSegmentBytes)
        return std::unexpected(fmt::format("WAV segment holds {} bytes of PCM, more than the {} of a segment.", payload.size(), kSegmentBytes));
    // Every field of the header is fixed by the format and the payload's length, so a good
    // header is exactly the one the writer would build.
    auto const expected = WavSegmentHeader::bytes_for(payload.size());
    // The length check above guarantees the 44 bytes read here. A file cut short after writing
    // fails too, since its header still states the old size.
    if (!std::equal(expected.begin(), expected.end(), file.begin()))
        return std::unexpected(fmt::format("WAV segment header does not describe {} bytes of 16 kHz mono 16-bit PCM.", payload.size()));
    return payload;
}

}
