#include "updater/archive.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::updater {

std::expected<std::string, std::string> gunzip(std::span<std::uint8_t const> compressed, std::size_t max_bytes)
{
    z_stream stream {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(std::string("the archive could not be decompressed (zlib would not start)"));
    std::string out;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    std::size_t remaining = compressed.size();
    int rc = Z_OK;
    char buffer[1 << 16];
    while (rc != Z_STREAM_END) {
        if (stream.avail_in == 0 && remaining > 0) {
            auto step = std::min<std::size_t>(remaining, 1u << 30);
            stream.avail_in = static_cast<uInt>(step);
            remaining -= step;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            if (rc == Z_BUF_ERROR)
                return std::unexpected(std::string("the archive ends early (truncated gzip stream)"));
            return std::unexpected(std::string("the archive is not a valid gzip stream"));
        }
        std::size_t produced = sizeof buffer - stream.avail_out;
        if (out.size() + produced > max_bytes) {
            inflateEnd(&stream);
            return std::unexpected(fmt::format("the archive unpacks to more than {} bytes", max_bytes));
        }
        out.append(buffer, produced);
        if (rc == Z_OK && produced == 0 && stream.avail_in == 0 && remaining == 0) {
            inflateEnd(&stream);
            return std::unexpected(std::string("the archive ends early (truncated gzip stream)"));
        }
    }
    bool trailing = stream.avail_in != 0 || remaining != 0;
    inflateEnd(&stream);
    if (trailing)
        return std::unexpected(std::string("the archive has bytes after its gzip stream"));
    return out;
}

namespace {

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
    std::string out;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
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
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the archive holds a name with a NUL byte"));
    return out;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view data)
{
    std::optional<std::string> path;
    while (!data.empty()) {
        auto space = data.find(' ');
        if (space == std::string_view::npos)
            break;
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(data.data(), data.data() + space, length);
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

std::expected<std::string_view, std::string> find_executable(std::string_view tar)
{
    std::optional<std::string_view> executable;
    std::optional<std::string> long_name;
    std::size_t offset = 0;
    bool ended = false;
    while (offset + 512 <= tar.size()) {
        auto header = tar.substr(offset, 512);
        if (header.find_first_not_of('\0') == std::string_view::npos) {
            ended = true;
            break;
        }
        // The checksum covers the header with its own field read as blanks.
        unsigned long sum = 0;
        for (std::size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        auto stored = octal(header.substr(148, 8));
        if (!stored || *stored != sum)
            return std::unexpected(std::string("the archive is not a valid tar file (bad header checksum)"));
        auto size = octal(header.substr(124, 12));
        if (!size)
            return std::unexpected(std::string("the archive is not a valid tar file (bad entry size)"));
        char type = header[156];
        std::string name(c_string(header.substr(0, 100)));
        if (header.substr(257, 5) == "ustar") {
            auto prefix = c_string(header.substr(345, 155));
            if (!prefix.empty())
                name = std::string(prefix) + "/" + name;
        }
        std::size_t data_offset = offset + 512;
        std::size_t padded = (*size + 511) / 512 * 512;
        if (data_offset + *size > tar.size())
            return std::unexpected(std::string("the archive ends early (truncated tar entry)"));
        auto data = tar.substr(data_offset, *size);
        offset = data_offset + padded;

        if (type == 'L' || type == 'x') {
            // GNU long name or pax header: names the next entry.
            long_name = type == 'L' ? std::optional(std::string(c_string(data))) : pax_path(data);
            continue;
        }
        if (type == 'g')
            continue;
        if (long_name) {
            name = *long_name;
            long_name.reset();
        }
        auto path = safe_path(name);
        if (!path)
            return std::unexpected(path.error());
        if (type == '1' || type == '2')
            return std::unexpected(fmt::format("the archive holds a link ({})", name));
        if (type == '5') {
            if (!path->empty() && *path != kExecutableName)
                return std::unexpected(fmt::format("the archive holds an unexpected folder ({})", name));
            continue;
        }
        if (type != '0' && type != '\0' && type != '7')
            return std::unexpected(fmt::format("the archive holds a special file ({})", name));
        if (*path != kExecutableName)
            return std::unexpected(fmt::format("the archive holds an unexpected file ({})", name));
        if (executable)
            return std::unexpected(fmt::format("the archive holds {} twice", kExecutableName));
        executable = data;
    }
    if (!ended && offset < tar.size())
        return std::unexpected(std::string("the archive ends early (truncated tar header)"));
    if (!executable)
        return std::unexpected(fmt::format("the archive does not hold the executable {}", kExecutableName));
    if (executable->empty())
        return std::unexpected(fmt::format("the archive's {} is empty", kExecutableName));
    return *executable;
}

std::expected<void, std::string> replace_file_atomically(std::filesystem::path const& target, std::string_view contents)
{
    auto dir = target.parent_path();
    auto fail = [](std::string what) { return std::unexpected(std::move(what)); };
    std::string temp = (dir / ".nuvra.update-XXXXXX").string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(fmt::format("the install folder {} is not writable: {}", dir.string(), std::strerror(errno)));
    auto abandon = [&](std::string what) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(what));
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        auto n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(fmt::format("the new executable could not be written: {}", std::strerror(errno)));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0)
        return abandon(fmt::format("the new executable could not be made executable: {}", std::strerror(errno)));
    if (::fsync(fd) != 0)
        return abandon(fmt::format("the new executable could not be flushed to disk: {}", std::strerror(errno)));
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return fail(fmt::format("the new executable could not be closed: {}", std::strerror(errno)));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("the new executable could not replace {}: {}", target.string(), std::strerror(error)));
    }
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}
