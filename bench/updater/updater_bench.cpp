// The updater over loopback TLS against the fake service's release host: download and verify
// of a 50 MB signed archive (prehashed minisign signature), the verification alone, and the
// install (gunzip, checks, fsync, rename); then the peak resident growth of a download and
// install of an archive unpacking to 1 GiB, of one unpacking past the 1 GiB cap, and of an
// endless download stopped by the 512 MiB cap. Prints figures; asserts nothing. The time
// from a restart request to the new window is printed by tests/e2e/update.test.mjs.

#include "support/http_fake_service.hpp"
#include "updater/archive.hpp"
#include "updater/minisign.hpp"
#include "updater/release_fixture.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <sodium.h>
#include <cstdio>
#include <malloc.h>
#include <fstream>
#include <string>

namespace nt = nuvra::testing;
using namespace nuvra;
using Clock = std::chrono::steady_clock;

namespace {

// A /proc/self/status figure in kB.
long status_kb(std::string const& key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Peak resident memory above the resident size at the start, over fn.
template<typename Fn>
double peak_growth_mib(Fn&& fn)
{
    ::malloc_trim(0);                              // what earlier rounds freed is not counted as already resident
    std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak to the current size
    long const before = status_kb("VmRSS");
    fn();
    std::printf("updater memory: resident %.1f MiB before, peak %.1f MiB\n", before / 1024.0, status_kb("VmHWM") / 1024.0);
    return (status_kb("VmHWM") - before) / 1024.0;
}

}

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    auto fake = nt::FakeService::start();
    if (!fake) {
        std::fprintf(stderr, "fake service: %s\n", fake.error().c_str());
        return 1;
    }
    nt::TempDir keys("nuvra-bench-keys");
    auto key = nt::TestKey::generate(keys.path(), "bench");
    if (!key) {
        std::fprintf(stderr, "minisign could not make a key\n");
        return 1;
    }
    nt::ReleaseDir releases;
    releases.base_url = (*fake)->origin() + "/desktop/releases";
    // Incompressible bytes, so the archive is about 50 MB on the wire.
    std::string payload = "\x7f"
                          "ELF";
    payload.resize(50 * 1000 * 1000);
    randombytes_buf(payload.data() + 4, payload.size() - 4);
    auto name = std::string("nuvra-desktop_0.6.0_linux-x86_64.tar.gz");
    releases.put(name, nt::gzip(nt::make_tar({ { "nuvra-desktop", '0', payload } })));
    auto archive_bytes = std::filesystem::file_size(releases.path(name));
    auto signature = key->sign(releases.path(name), updater::expected_trusted_comment("0.6.0"));
    releases.manifest("0.6.0", name, signature);
    (*fake)->call("PUT", "releases", support::json::Json { { "dir", releases.dir.path().string() } });

    nt::TempDir work("nuvra-bench-install");
    updater::Settings settings;
    settings.endpoint = releases.base_url + "/latest.json";
    settings.pubkey_setting = key->setting;
    settings.current_version = "0.5.2";
    settings.executable = work.path() / "nuvra-desktop";
    nt::write_file(settings.executable, "old");
    auto transport = support::http::Transport::create((*fake)->settings());
    auto engine = updater::Updater::create(settings, *transport);
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        return 1;
    }
    auto found = (*engine)->check(std::chrono::seconds(10));
    if (!found || !*found) {
        std::fprintf(stderr, "check: %s\n", found ? "no update" : found.error().c_str());
        return 1;
    }
    std::printf("updater: archive %.1f MB\n", archive_bytes / 1e6);
    for (int round = 0; round < rounds; ++round) {
        std::size_t events = 0;
        updater::DownloadEvents counting;
        counting.progress = [&](std::uint64_t) { ++events; };
        auto begin = Clock::now();
        auto downloaded = (*engine)->download(**found, counting);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (!downloaded) {
            std::fprintf(stderr, "download: %s\n", downloaded.error().c_str());
            return 1;
        }
        auto key_parsed = updater::parse_public_key_setting(key->setting);
        auto verify_begin = Clock::now();
        auto verified = updater::verify_file(*key_parsed, signature, downloaded->file.path(), 0);
        double verify_s = std::chrono::duration<double>(Clock::now() - verify_begin).count();
        auto install_begin = Clock::now();
        auto installed = (*engine)->install(**found, *downloaded);
        double install_s = std::chrono::duration<double>(Clock::now() - install_begin).count();
        std::printf("updater: round %d: download+verify %.2f s = %.1f MB/s (%zu progress events); verify alone %.0f ms%s; install %.0f ms%s\n",
            round + 1, seconds, archive_bytes / 1e6 / seconds, events, verify_s * 1000, verified ? "" : " (FAILED)", install_s * 1000,
            installed ? "" : " (FAILED)");
    }

    payload.clear();
    payload.shrink_to_fit();
    // Resident memory, budget 64 MB of growth for any archive or download.
    struct MemoryCase {
        char const* name;
        std::uint64_t unpacked;
        bool endless;
    };
    MemoryCase const cases[] = {
        { "archive unpacking to 1 GiB (installed)", std::uint64_t { 1 } << 30, false },
        { "archive unpacking to 1.25 GiB (refused by the 1 GiB cap)", std::uint64_t { 5 } << 28, false },
        { "endless download (refused by the 512 MiB cap)", 0, true },
    };
    for (auto const& c : cases) {
        auto release = std::string("nuvra-desktop_0.7.0_linux-x86_64.tar.gz");
        if (!c.endless && !nt::write_zero_archive(releases.path(release), c.unpacked)) {
            std::fprintf(stderr, "the archive could not be written\n");
            return 1;
        }
        if (c.endless)
            releases.put(release, "endless");
        releases.manifest("0.7.0", release, key->sign(releases.path(release), updater::expected_trusted_comment("0.7.0")));
        (*fake)->call("PUT", "releases", support::json::Json { { "dir", releases.dir.path().string() }, { "endless", c.endless } });
        auto big = settings;
        // 1 GiB of executable is just over the default cap with its tar headers.
        if (c.unpacked == (std::uint64_t { 1 } << 30))
            big.max_unpacked_bytes = (std::size_t { 1 } << 30) + (1 << 20);
        auto sized = updater::Updater::create(big, *transport);
        auto next = (*sized)->check(std::chrono::seconds(10));
        if (!next || !*next) {
            std::fprintf(stderr, "check: %s\n", next ? "no update" : next.error().c_str());
            return 1;
        }
        std::string outcome = "installed";
        auto begin = Clock::now();
        double growth = peak_growth_mib([&] {
            auto downloaded = (*sized)->download(**next, {});
            if (!downloaded) {
                outcome = "download refused: " + downloaded.error();
                return;
            }
            if (auto installed = (*sized)->install(**next, *downloaded); !installed)
                outcome = "install refused: " + installed.error();
        });
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::printf("updater memory: %s: peak resident growth %.1f MiB (budget 64 MB) in %.1f s; %s\n", c.name, growth, seconds, outcome.c_str());
    }
    (*fake)->call("PUT", "releases", support::json::Json { { "dir", releases.dir.path().string() }, { "endless", false } });
    return 0;
}
