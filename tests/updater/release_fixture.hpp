#pragma once
// Builds a release host's files at test time: a minisign key pair made with the minisign
// tool (never shipped; it lives in the test's temporary folder), tar.gz archives of any
// shape, their signatures and latest.json.

#include "test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sodium.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace nuvra::testing {

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

struct TarEntry {
    std::string name;
    char type { '0' };
    std::string contents;
    std::string link;
    unsigned mode { 0755 };
};

// One ustar header; size is what it declares, whatever follows it.
inline std::string tar_header(TarEntry const& e, std::uint64_t size)
{
    std::string header(512, '\0');
    std::memcpy(header.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    auto field = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        auto text = fmt::format("{:0{}o}", value, width - 1);
        std::memcpy(header.data() + at, text.data(), width - 1);
    };
    field(100, 8, e.mode);
    field(108, 8, 0);
    field(116, 8, 0);
    field(124, 12, size);
    field(136, 12, 0);
    header[156] = e.type;
    std::memcpy(header.data() + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    std::memcpy(header.data() + 257, "ustar\0"
                                     "00",
        8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned long sum = 0;
    for (unsigned char c : header)
        sum += c;
    auto text = fmt::format("{:06o}", sum);
    std::memcpy(header.data() + 148, text.data(), 6);
    header[154] = '\0';
    return header;
}

inline std::string make_tar(std::vector<TarEntry> const& entries)
{
    std::string tar;
    for (auto const& e : entries) {
        std::string header = tar_header(e, e.type == '0' ? e.contents.size() : 0);
        tar += header;
        if (e.type == '0') {
            tar += e.contents;
            tar.append((512 - e.contents.size() % 512) % 512, '\0');
        }
    }
    tar.append(1024, '\0');
    return tar;
}

// A gzip'd tar of one executable of size bytes ("\x7fELF" then zeros), written as it is
// made so that neither side holds it: a few kilobytes on disk per gigabyte unpacked. With
// declared set, the header claims that size instead (a lie the reader must catch).
inline bool write_zero_archive(std::filesystem::path const& path, std::uint64_t size, std::optional<std::uint64_t> declared = std::nullopt)
{
    gzFile out = gzopen(path.c_str(), "wb6");
    if (!out)
        return false;
    bool ok = true;
    auto put = [&](std::string_view bytes) { ok = ok && gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size()); };
    put(tar_header({ "nuvra-desktop" }, declared.value_or(size)));
    std::string block(1 << 20, '\0');
    std::memcpy(block.data(), "\x7f"
                              "ELF",
        4);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        put(std::string_view(block).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done))));
        block[0] = block[1] = block[2] = block[3] = '\0';
    }
    put(std::string((512 - size % 512) % 512 + 1024, '\0'));
    return gzclose(out) == Z_OK && ok;
}

inline std::string gzip(std::string_view data)
{
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One minisign key pair, generated with the minisign tool into dir.
struct TestKey {
    std::filesystem::path secret;
    std::filesystem::path pub;
    std::string setting; // base64 of the public key file, the build setting's form

    static std::optional<TestKey> generate(std::filesystem::path const& dir, std::string const& name)
    {
        TestKey key { dir / (name + ".key"), dir / (name + ".pub"), {} };
        auto command = fmt::format("minisign -G -f -W -p '{}' -s '{}' >/dev/null 2>&1", key.pub.string(), key.secret.string());
        if (std::system(command.c_str()) != 0)
            return std::nullopt;
        key.setting = base64(read_file(key.pub));
        return key;
    }

    // The text of the signature file of `file`, signed with this key.
    std::string sign(std::filesystem::path const& file, std::string const& trusted_comment, bool legacy = false) const
    {
        auto sig = file.string() + ".sig";
        auto command = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null 2>&1", legacy ? "-l" : "", secret.string(),
            file.string(), sig, trusted_comment);
        if (std::system(command.c_str()) != 0)
            return {};
        return read_file(sig);
    }
};

// The release folder the fake service's release host serves.
struct ReleaseDir {
    TempDir dir { "nuvra-releases" };
    std::string base_url; // https://localhost:<port>/desktop/releases

    std::filesystem::path path(std::string const& name) const { return dir.path() / name; }

    void put(std::string const& name, std::string_view bytes) const { write_file(path(name), bytes); }

    // latest.json offering `version` for the given platform key.
    void manifest(std::string const& version, std::string const& archive, std::optional<std::string> signature_file,
        std::string const& platform = "linux-x86_64", std::string notes = "Fixes.") const
    {
        nlohmann::ordered_json entry { { "url", base_url + "/" + archive } };
        if (signature_file)
            entry["signature"] = base64(*signature_file);
        nlohmann::ordered_json manifest { { "version", version }, { "notes", std::move(notes) }, { "pub_date", "2026-12-16T08:00:00Z" },
            { "platforms", { { platform, entry } } } };
        put("latest.json", manifest.dump());
    }
};

}
