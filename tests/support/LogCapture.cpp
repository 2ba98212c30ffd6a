/*
 * Swaps spdlog's default logger for one that writes into a sink in memory, and puts the old one
 * back on destruction. Code that logs through the default logger is captured without changes. The
 * queries work on a copy of the lines taken under the sink's lock, so logging may go on meanwhile.
 */
#include "support/LogCapture.h"

#include <algorithm>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace qel::test {

// The base sink holds mutex_ while it calls sink_it_, so that method must not lock it again;
// snapshot() and reset() are called from outside and take it themselves.
class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> snapshot() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        m_lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view of the logger's buffer, so the text has to be copied to
        // outlast the call.
        m_lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> m_lines;
};

LogCapture::LogCapture()
    : m_sink(std::make_shared<CapturingSink>())
    , m_previous(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("qel", m_sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(m_previous);
}

std::vector<LogLine> LogCapture::lines() const {
    return m_sink->snapshot();
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        result.push_back(line.message);
    }
    return result;
}

int LogCapture::count(const std::string& message) const {
    // Kept in a variable because lines() returns a new vector each time, and begin and end must
    // come from the same one.
    const auto all = lines();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const LogLine& line) { return line.message == message; }));
}

bool LogCapture::has(spdlog::level::level_enum level, const std::string& message) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& line) {
        return line.level == level && line.message == message;
    });
}

bool LogCapture::mentions(const std::string& text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& line) {
        return line.message.find(text) != std::string::npos;
    });
}

void LogCapture::clear() {
    m_sink->reset();
}

} // namespace qel::test
