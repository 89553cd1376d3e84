#pragma once
// The "updater" and "resources" command namespaces.
//   plugin:updater|check {timeout?}        → null | {rid, currentVersion, version, date, body}
//   plugin:updater|download {rid, onEvent} → rid of the verified bytes; the channel carries
//       {event:"Started",data:{contentLength}}, {event:"Progress",data:{chunkLength}} (at least
//       64 KiB each, the last excepted; the sum is exact) and {event:"Finished"}
//   plugin:updater|install {rid, bytesRid} → null
//   plugin:updater|download_and_install {rid, onEvent} → null
//   plugin:resources|close {rid}           → null
// Errors are bare strings. The network and disk work runs on the blocking pool.

#include "host/plugin.hpp"
#include "updater/updater.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace nuvra::updater {

// The settings of this build: the compiled configuration's endpoint, key and version, and
// the executable path read now (at start-up: after an install the link names the old file).
[[nodiscard]] std::expected<Settings, std::string> settings_of_this_build();

// Both namespaces share one handle table.
[[nodiscard]] std::expected<std::vector<host::Plugin>, std::string> init(Settings settings,
    std::shared_ptr<support::http::Transport> transport = nullptr);

}
