/*
 * Keeps one process-wide registry of named loggers and the sinks they write to. get gives a new
 * logger the sinks registered so far, while add_sink and remove_sink change both that list and the
 * existing loggers. Each does so under the registry's mutex, so a logger created around the same
 * time cannot miss a change.
 */
#include "support/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <spdlog/sinks/stdout_sinks.h>
#include <string>
#include <vector>

namespace nuvra::support::log {

namespace {

struct Registry {
    std::mutex mutex;
    // std::less<> lets get search by string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}

std::shared_ptr<spdlog::logger> get(std::string_view module_path)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.loggers.find(module_path); it != reg.loggers.end())
        return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(module_path), reg.sinks.begin(), reg.sinks.end());
    // A logger starts at info, which would drop debug records before any sink saw them. Trace
    // leaves the filtering to each sink's own level.
    logger->set_level(spdlog::level::trace);
    reg.loggers.emplace(std::string(module_path), logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks.push_back(sink);
    for (auto& [name, logger] : reg.loggers)
        logger->sinks().push_back(sink);
}

void remove_sink(std::shared_ptr<spdlog::sinks::sink> const& sink)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Sinks are matched by pointer, so pass the same shared_ptr that was added.
    std::erase(reg.sinks, sink);
    for (auto& [name, logger] : reg.loggers)
        std::erase(logger->sinks(), sink);
}

void configure_from_environment()
{
    char const* target = std::getenv("NUVRA_LOG");
    if (!target || std::string_view(target) != "stderr")
        return;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    char const* level = std::getenv("NUVRA_LOG_LEVEL");
    // spdlog maps an unknown level name to off, which silences the sink.
    sink->set_level(level ? spdlog::level::from_str(level) : spdlog::level::info);
    add_sink(sink);
}

}
