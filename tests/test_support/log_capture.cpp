/*
 * Puts a private spdlog sink in place for the lifetime of a LogCapture: the constructor adds it at
 * trace level, the destructor takes it out, and the accessors work on a copy of what it has
 * stored.
 */
#include "test_support/log_capture.hpp"

#include "support/log.hpp"

namespace nuvra::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> snapshot()
    {
        // base_sink holds this same mutex while it calls sink_it_, so a copy can be taken while
        // other threads log.
        std::lock_guard lock(this->mutex_);
        return m_records;
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        // The message holds views that may not outlast this call, hence the owned strings.
        m_records.push_back({ std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
            std::string(msg.payload.begin(), msg.payload.end()) });
    }
    void flush_() override { }

private:
    std::vector<LogRecord> m_records;
};

LogCapture::LogCapture()
    : m_sink(std::make_shared<Sink>())
{
    m_sink->set_level(spdlog::level::trace);
    support::log::add_sink(m_sink);
}

LogCapture::~LogCapture() { support::log::remove_sink(m_sink); }

std::vector<LogRecord> LogCapture::records() const { return m_sink->snapshot(); }

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum at_least) const
{
    std::vector<std::string> out;
    for (auto& record : m_sink->snapshot())
        if (record.level >= at_least)
            out.push_back(record.message);
    return out;
}

}
