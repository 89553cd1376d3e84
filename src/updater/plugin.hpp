#pragma once
// The "updater" and "resources" command namespaces.
//   plugin:updater|check {timeout?}        → null | {rid, currentVersion, version, date, body}
//   plugin:updater|download {rid, onEvent} → rid of the verified bytes; the channel carries
//       {event:"Started",data:{contentLength}}, {event:"Progress",data:{chunkLength}} (at least
//       64 KiB each, the last excepted; the sum is exact) and {event:"Finished"}
//   plugin:updater|install {rid, bytesRid} → null
//   plugin:updater|download_and_install {rid, onEvent} → null
//   plugin:resources|close {rid}           → null
// Errors are bare strings. The network and disk work runs on the blocking pool. The
// namespaces' table (plugin.cpp) declares each command with these forms.

#include "host/host_command.hpp"
#include "host/plugin.hpp"
#include "updater/updater.hpp"

#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvra::updater {

// check's answer: the update found, held by the page as the resource `rid`.
struct FoundUpdate {
    std::uint32_t rid { 0 };
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::string body;
};

constexpr auto wire_shape(std::type_identity<FoundUpdate>)
{
    using S = FoundUpdate;
    using namespace support::wire;
    return shape<S>("FoundUpdate", member("rid", &S::rid), member("currentVersion", &S::current_version),
        member("version", &S::version), member("date", &S::date), member("body", &S::body));
}

// What a download's channel carries: "Started" with its contentLength (null when the server
// gave none), "Progress" with its chunkLength, then "Finished" without data.
struct DownloadMessageData {
    std::optional<std::optional<std::uint64_t>> content_length;
    std::optional<std::uint64_t> chunk_length;
};

constexpr auto wire_shape(std::type_identity<DownloadMessageData>)
{
    using S = DownloadMessageData;
    using namespace support::wire;
    return shape<S>("UpdateDownloadData", omitted_when_absent("contentLength", &S::content_length),
        omitted_when_absent("chunkLength", &S::chunk_length));
}

struct DownloadMessage {
    std::string event;
    std::optional<DownloadMessageData> data;
};

constexpr auto wire_shape(std::type_identity<DownloadMessage>)
{
    using S = DownloadMessage;
    using namespace support::wire;
    return shape<S>("UpdateDownloadMessage", member("event", &S::event), omitted_when_absent("data", &S::data));
}

// The settings of this build: the compiled configuration's endpoint, key and version, and
// the executable path read now (at start-up: after an install the link names the old file).
[[nodiscard]] std::expected<Settings, std::string> settings_of_this_build();

// Both namespaces' commands as their table declares them, for the page's map.
[[nodiscard]] std::span<host::HostCommandDecl const> command_declarations();

// Both namespaces share one handle table.
[[nodiscard]] std::expected<std::vector<host::Plugin>, std::string> init(Settings settings,
    std::shared_ptr<support::http::Transport> transport = nullptr);

}
