#pragma once
// Logging facade. Each feature logs through the logger named after its module path
// ("nuvra::audio_v3::recording::storage"). The program installs no sink: records go
// nowhere unless a sink is added (tests, or NUVRA_LOG=stderr at run time).

#include <memory>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <string_view>

namespace nuvra::support::log {

// The logger for a module path; created on first use, shared afterwards, thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view module_path);

// Adds a sink to every logger, present and future. Level defaults to info.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(std::shared_ptr<spdlog::sinks::sink> const& sink);

// Installs a stderr sink when NUVRA_LOG is "stderr" (with NUVRA_LOG_LEVEL, default info).
void configure_from_environment();

}
