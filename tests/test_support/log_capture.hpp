#pragma once
// Collects every log record emitted while it lives (all loggers), for assertions on the
// exact texts a feature logs.

#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace nuvra::testing {

struct LogRecord {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<LogRecord> records() const;
    // Messages only, in order, optionally filtered by minimum level.
    std::vector<std::string> messages(spdlog::level::level_enum at_least = spdlog::level::trace) const;

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

}
