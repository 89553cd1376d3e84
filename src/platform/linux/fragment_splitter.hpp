#pragma once
// Turns the byte fragments a record stream hands out into callbacks of whole frames, none
// longer than a limit. A fragment may end inside a frame (the server reads from pipes and
// sockets in byte counts): the partial frame waits for the next fragment. A hole (no data)
// becomes silence of the same length, so the recording keeps its duration.
//
// Owned by one thread (the stream's loop thread). Allocates only at construction.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace nuvra::platform::linux {

class FragmentSplitter {
public:
    FragmentSplitter(std::size_t frame_bytes, std::size_t max_frames)
        : m_frame_bytes(frame_bytes)
        , m_staging(frame_bytes * max_frames)
    {
    }

    // data null: a hole of `bytes` bytes. emit(std::byte const* frames, std::size_t count)
    // is called for every run of whole frames, in order; the bytes are 16-byte aligned.
    template<typename Emit>
    void push(std::byte const* data, std::size_t bytes, Emit&& emit)
    {
        std::size_t const capacity = m_staging.size();
        while (bytes > 0) {
            std::size_t const take = std::min(capacity - m_fill, bytes);
            if (data) {
                std::memcpy(m_staging.data() + m_fill, data, take);
                data += take;
            } else {
                std::memset(m_staging.data() + m_fill, 0, take);
            }
            m_fill += take;
            bytes -= take;
            if (m_fill == capacity)
                flush(emit);
        }
        flush(emit);
    }

    // Bytes of a partial frame waiting for the rest.
    [[nodiscard]] std::size_t pending_bytes() const { return m_fill; }

private:
    template<typename Emit>
    void flush(Emit& emit)
    {
        std::size_t const frames = m_fill / m_frame_bytes;
        if (frames == 0)
            return;
        emit(static_cast<std::byte const*>(m_staging.data()), frames);
        std::size_t const used = frames * m_frame_bytes;
        std::memmove(m_staging.data(), m_staging.data() + used, m_fill - used);
        m_fill -= used;
    }

    std::size_t const m_frame_bytes;
    std::vector<std::byte> m_staging; // operator new aligns it for any sample type
    std::size_t m_fill { 0 };
};

}
