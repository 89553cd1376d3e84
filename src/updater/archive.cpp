/*
 * Unpacks a gzip'd tar in one pass and puts its executable in place of the target.
 * install_executable_from inflates the archive in pieces of up to 64 KiB and feeds them to
 * TarReader, a state machine that takes header, data and padding in turn across piece borders. The
 * executable's bytes go to a temporary file owned by NewExecutable, whose destructor removes it
 * unless it was renamed. The rename comes last, from TarReader::finish, once the gzip stream has
 * ended with nothing found behind it, so an earlier error leaves the target as it was.
 */
#include "updater/archive.hpp"

#include "support/file_io.hpp"
#include "support/try.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::updater {

namespace {

// Reads a tar number field: leading spaces, octal digits, then only spaces or NULs, so "0000644"
// and a NUL give 420. A field without a digit or with another byte in it gives nullopt, and so
// does tar's binary form for large sizes.
std::optional<std::uint64_t> octal(std::string_view field)
{
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    bool any = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
        any = true;
        // Tested at each digit, so value is at most 2^40 before the next multiplication by 8 and
        // cannot wrap.
        if (value > (std::uint64_t { 1 } << 40))
            return std::nullopt;
    }
    for (; i < field.size(); ++i)
        if (field[i] != ' ' && field[i] != '\0')
            return std::nullopt;
    return any ? std::optional(value) : std::nullopt;
}

std::string_view c_string(std::string_view field)
{
    auto end = field.find('\0');
    return end == std::string_view::npos ? field : field.substr(0, end);
}

// The entry path with "./" prefixes and trailing "/" removed; an error for unsafe paths.
std::expected<std::string, std::string> safe_path(std::string_view name)
{
    if (name.empty())
        return std::unexpected(std::string("the archive has an entry without a name"));
    if (name.front() == '/')
        return std::unexpected(fmt::format("the archive holds an absolute path ({})", name));
    // "./a//b/" becomes "a/b", and "./" becomes an empty path, which header() accepts for a folder
    // only.
    std::string out;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        // A ".." part is refused even where it would stay inside, as in "a/../b". Parts are
        // compared whole, so "..a" is an ordinary name.
        if (part == "..")
            return std::unexpected(fmt::format("the archive holds a path that leaves its folder ({})", name));
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // Header fields and 'L' records are cut at their first NUL before they get here, so this
    // catches a pax path.
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the archive holds a name with a NUL byte"));
    return out;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view data)
{
    std::optional<std::string> path;
    // Each record is a length, a space, key=value and a newline, and the length counts the whole
    // record with its own digits: "22 path=nuvra-desktop" and its newline are 2 + 1 + 18 + 1
    // bytes. A later path replaces an earlier one; a malformed record ends the reading with what
    // was found so far.
    while (!data.empty()) {
        auto space = data.find(' ');
        if (space == std::string_view::npos)
            break;
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(data.data(), data.data() + space, length);
        // A length above space keeps the subtraction below from wrapping and moves the loop on by
        // at least one byte.
        if (ec != std::errc {} || length <= space || length > data.size())
            break;
        auto record = data.substr(space + 1, length - space - 1);
        if (record.ends_with('\n'))
            record.remove_suffix(1);
        if (record.starts_with("path="))
            path = std::string(record.substr(5));
        data.remove_prefix(length);
    }
    return path;
}

}

namespace {

constexpr std::size_t kBlock = 512;
// A long name or pax header is a few hundred bytes; more is not an archive of ours.
constexpr std::uint64_t kMaxNameRecord = 64 * 1024;

// The executable's temporary file beside its target, removed unless renamed over it.
class NewExecutable {
public:
    ~NewExecutable()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    std::expected<void, std::string> create(std::filesystem::path const& target)
    {
        auto dir = target.parent_path();
        // The file is made in the target's own folder because rename cannot cross file systems.
        // mkstemp writes the final name into m_path itself.
        m_path = (dir / ".nuvra.update-XXXXXX").string();
        m_fd = ::mkstemp(m_path.data());
        if (m_fd < 0) {
            m_path.clear();
            return std::unexpected(fmt::format("the install folder {} is not writable: {}", dir.string(), std::strerror(errno)));
        }
        return {};
    }

    std::expected<void, std::string> write(std::string_view bytes)
    {
        if (!support::write_all(m_fd, bytes))
            return std::unexpected(fmt::format("the new executable could not be written: {}", std::strerror(errno)));
        return {};
    }

    // Made 0755, flushed, renamed over target, the folder flushed.
    std::expected<void, std::string> commit(std::filesystem::path const& target)
    {
        if (::fchmod(m_fd, 0755) != 0)
            return std::unexpected(fmt::format("the new executable could not be made executable: {}", std::strerror(errno)));
        // The flush comes before the rename so that after a crash the target's name does not lead
        // to data that never reached the disk.
        if (::fsync(m_fd) != 0)
            return std::unexpected(fmt::format("the new executable could not be flushed to disk: {}", std::strerror(errno)));
        int closed = ::close(m_fd);
        // Set before the result is looked at: Linux gives up the descriptor even when close
        // reports an error, and a second close in the destructor could hit one opened since by
        // another thread.
        m_fd = -1;
        if (closed != 0)
            return std::unexpected(fmt::format("the new executable could not be closed: {}", std::strerror(errno)));
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return std::unexpected(fmt::format("the new executable could not replace {}: {}", target.string(), std::strerror(errno)));
        m_path.clear();
        int dir_fd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            ::fsync(dir_fd);
            ::close(dir_fd);
        }
        return {};
    }

private:
    // These two say what the destructor has left to undo: a non-empty m_path is a file to delete,
    // an m_fd of 0 or more a descriptor to close.
    std::string m_path;
    int m_fd { -1 };
};

// The tar stream, fed as it is decompressed: each header checked before any of its data is
// written, the declared total held to the cap, only the executable's bytes kept (on disk).
class TarReader {
public:
    TarReader(std::filesystem::path target, std::uint64_t max_bytes)
        : m_target(std::move(target))
        , m_max(max_bytes)
    {
    }

    std::expected<void, std::string> feed(std::string_view bytes)
    {
        while (!bytes.empty() && !m_ended) {
            if (m_remaining == 0 && m_padding == 0) {
                // A header may be split between pieces: with 200 bytes held, at most 312 more are
                // taken.
                auto take = std::min(kBlock - m_header.size(), bytes.size());
                m_header.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                if (m_header.size() == kBlock) {
                    auto started = header();
                    // header() reads m_header through a view, so it is emptied only afterwards.
                    // Bytes left in it at the end mean a cut-off header to finish().
                    m_header.clear();
                    if (!started)
                        return started;
                    if (auto done = end_entry_if_empty(); !done)
                        return done;
                }
                continue;
            }
            if (m_remaining > 0) {
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, bytes.size()));
                if (auto used = data(bytes.substr(0, take)); !used)
                    return used;
                bytes.remove_prefix(take);
                m_remaining -= take;
                if (auto done = end_entry_if_empty(); !done)
                    return done;
                continue;
            }
            auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(m_padding, bytes.size()));
            bytes.remove_prefix(skip);
            m_padding -= skip;
        }
        return {};
    }

    std::expected<void, std::string> finish()
    {
        // The length checks apply only while no end mark was seen. A stream that stops exactly
        // after an entry's padding passes them without one.
        if (!m_ended && m_remaining > 0)
            return std::unexpected(std::string("the archive ends early (truncated tar entry)"));
        if (!m_ended && (!m_header.empty() || m_padding > 0))
            return std::unexpected(std::string("the archive ends early (truncated tar header)"));
        if (!m_found)
            return std::unexpected(fmt::format("the archive does not hold the executable {}", kExecutableName));
        if (m_written == 0)
            return std::unexpected(fmt::format("the archive's {} is empty", kExecutableName));
        return m_file.commit(m_target);
    }

private:
    enum class Kind { Skip,
        Name,
        Executable };

    std::expected<void, std::string> header()
    {
        std::string_view h(m_header);
        // One all-zero block is taken as the end of the tar; m_ended then makes feed drop whatever
        // follows.
        if (h.find_first_not_of('\0') == std::string_view::npos) {
            m_ended = true;
            return {};
        }
        // The checksum covers the header with its own field read as blanks.
        unsigned long sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        auto stored = octal(h.substr(148, 8));
        if (!stored || *stored != sum)
            return std::unexpected(std::string("the archive is not a valid tar file (bad header checksum)"));
        auto size = octal(h.substr(124, 12));
        if (!size)
            return std::unexpected(std::string("the archive is not a valid tar file (bad entry size)"));
        // Data fills whole blocks: a size of 1000 gives a padded size of 1024, an m_padding of 24
        // and, with the header's own block, 1536 more in m_declared.
        std::uint64_t const padded = (*size + kBlock - 1) / kBlock * kBlock;
        m_declared += kBlock + padded;
        if (m_declared > m_max)
            return std::unexpected(fmt::format("the archive unpacks to more than {} bytes", m_max));
        m_remaining = *size;
        m_padding = padded - *size;
        char type = h[156];
        std::string name(c_string(h.substr(0, 100)));
        if (h.substr(257, 5) == "ustar") {
            auto prefix = c_string(h.substr(345, 155));
            if (!prefix.empty())
                name = std::string(prefix) + "/" + name;
        }
        if (type == 'L' || type == 'x') {
            // GNU long name or pax header: names the next entry.
            if (*size > kMaxNameRecord)
                return std::unexpected(std::string("the archive is not a valid tar file (oversized name record)"));
            // data() gathers the record, end_entry_if_empty turns it into m_long_name, and the
            // entry after it is then checked under that name.
            m_kind = Kind::Name;
            m_name_type = type;
            m_record.clear();
            return {};
        }
        m_kind = Kind::Skip;
        // A global pax header is passed over before m_long_name is used, so a pending name still
        // goes to the entry after it.
        if (type == 'g')
            return {};
        if (m_long_name) {
            name = *m_long_name;
            m_long_name.reset();
        }
        auto path = NUVRA_TRY_VALUE(safe_path(name));
        if (type == '1' || type == '2')
            return std::unexpected(fmt::format("the archive holds a link ({})", name));
        // Folders are only checked, never created; "./" and a folder named like the executable
        // pass.
        if (type == '5') {
            if (!path.empty() && path != kExecutableName)
                return std::unexpected(fmt::format("the archive holds an unexpected folder ({})", name));
            return {};
        }
        if (type != '0' && type != '\0' && type != '7')
            return std::unexpected(fmt::format("the archive holds a special file ({})", name));
        if (path != kExecutableName)
            return std::unexpected(fmt::format("the archive holds an unexpected file ({})", name));
        if (m_found)
            return std::unexpected(fmt::format("the archive holds {} twice", kExecutableName));
        // Set for an empty executable too, so that finish() can tell "empty" from "not there" and
        // a second one is still refused. No temporary file is made for an empty one.
        m_found = true;
        m_kind = Kind::Executable;
        if (*size == 0)
            return {};
        return m_file.create(m_target);
    }

    std::expected<void, std::string> data(std::string_view bytes)
    {
        if (m_kind == Kind::Name) {
            m_record.append(bytes);
            return {};
        }
        if (m_kind != Kind::Executable)
            return {};
        // The first bytes say whether it is a Linux executable at all.
        if (m_written < 4) {
            // The first bytes may come in small pieces: with 1 byte written and 2 arriving, "EL"
            // is the part to match.
            auto head = bytes.substr(0, 4 - m_written);
            // The literal is in two pieces because E is a hex digit and would otherwise be read as
            // part of the \x7f escape.
            if (std::string_view("\x7f"
                                 "ELF")
                    .substr(m_written, head.size())
                != head)
                return std::unexpected(fmt::format("the archive's {} is not a Linux executable", kExecutableName));
        }
        m_written += bytes.size();
        return m_file.write(bytes);
    }

    std::expected<void, std::string> end_entry_if_empty()
    {
        if (m_remaining > 0)
            return {};
        if (m_kind == Kind::Name) {
            m_long_name = m_name_type == 'L' ? std::optional(std::string(c_string(m_record))) : pax_path(m_record);
            m_kind = Kind::Skip;
        } else if (m_kind == Kind::Executable && m_written > 0 && m_written < 4) {
            // One to three bytes can match the start of the mark in data(), so a file that short
            // is refused here, at its end.
            return std::unexpected(fmt::format("the archive's {} is not a Linux executable", kExecutableName));
        }
        return {};
    }

    std::filesystem::path m_target;
    std::uint64_t m_max;
    std::uint64_t m_declared { 0 };
    std::string m_header;
    std::uint64_t m_remaining { 0 };
    std::uint64_t m_padding { 0 };
    bool m_ended { false };
    Kind m_kind { Kind::Skip };
    char m_name_type { 0 };
    // Grows with the archive's content, so header() holds it to kMaxNameRecord.
    std::string m_record;
    std::optional<std::string> m_long_name;
    bool m_found { false };
    std::uint64_t m_written { 0 };
    NewExecutable m_file;
};

}

std::expected<void, std::string> install_executable_from(std::filesystem::path const& archive, std::filesystem::path const& target, std::uint64_t max_unpacked_bytes)
{
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("the downloaded archive cannot be read: {}", std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    z_stream stream {};
    // Adding 16 to the window bits makes zlib accept only the gzip format and check its closing
    // CRC and length.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(std::string("the archive could not be decompressed (zlib would not start)"));
    struct Ender {
        z_stream& s;
        ~Ender() { inflateEnd(&s); }
    } ender { stream };
    TarReader tar(target, max_unpacked_bytes);
    std::vector<unsigned char> in(1 << 16);
    std::vector<char> out(1 << 16);
    std::uint64_t produced_total = 0;
    bool input_done = false;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (stream.avail_in == 0 && !input_done) {
            ssize_t n;
            do
                n = ::read(fd, in.data(), in.size());
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return std::unexpected(fmt::format("the downloaded archive cannot be read: {}", std::strerror(errno)));
            input_done = n == 0;
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(n);
        }
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            // inflate answers Z_BUF_ERROR when it has no input left and nothing to give out, which
            // is how a cut-off file shows, an empty one included.
            if (rc == Z_BUF_ERROR)
                return std::unexpected(std::string("the archive ends early (truncated gzip stream)"));
            return std::unexpected(std::string("the archive is not a valid gzip stream"));
        }
        std::size_t const produced = out.size() - stream.avail_out;
        produced_total += produced;
        // Counts the real output, and so also the bytes behind the tar's end mark, which TarReader
        // ignores and does not add to its declared total.
        if (produced_total > max_unpacked_bytes)
            return std::unexpected(fmt::format("the archive unpacks to more than {} bytes", max_unpacked_bytes));
        if (auto fed = tar.feed(std::string_view(out.data(), produced)); !fed)
            return fed;
        if (rc == Z_OK && produced == 0 && stream.avail_in == 0 && input_done)
            return std::unexpected(std::string("the archive ends early (truncated gzip stream)"));
    }
    bool trailing = stream.avail_in != 0;
    // The last read can end exactly where the gzip stream does, so one more byte is asked for. A
    // second gzip member counts as trailing bytes too.
    if (!trailing) {
        char probe;
        ssize_t n;
        do
            n = ::read(fd, &probe, 1);
        while (n < 0 && errno == EINTR);
        trailing = n > 0;
    }
    if (trailing)
        return std::unexpected(std::string("the archive has bytes after its gzip stream"));
    return tar.finish();
}

}
