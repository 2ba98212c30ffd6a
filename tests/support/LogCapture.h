#pragma once

#include <memory>
#include <mutex>
#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <string>
#include <vector>

namespace qel::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
};

class CapturingSink;

// Installs a debug-level "qel" default logger that keeps every message, for the lifetime of the
// object; the previous default logger comes back afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> messages() const;
    // Lines whose message equals the text exactly.
    int count(const std::string& message) const;
    bool has(spdlog::level::level_enum level, const std::string& message) const;
    bool has(const std::string& message) const { return count(message) > 0; }
    // True when any message contains the text.
    bool mentions(const std::string& text) const;
    void clear();

private:
    std::shared_ptr<CapturingSink> m_sink;
    std::shared_ptr<spdlog::logger> m_previous;
};

} // namespace qel::test
