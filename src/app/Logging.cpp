#include "app/Logging.h"

#include <memory>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace qel::app {
namespace {

constexpr const char* kLoggerName = "qel";
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%s:%#] %v";

} // namespace

void Logging::setup(const std::filesystem::path& logFile) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{console};

    std::string fileError;
    try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            logFile.string(), kMaxFileBytes, kRotatedFiles, false);
        file->set_level(spdlog::level::debug);
        sinks.push_back(file);
    } catch (const std::exception& e) {
        fileError = e.what();
    }

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    spdlog::set_default_logger(logger);
    if (!fileError.empty()) {
        spdlog::error("File logging is off, cannot open {}: {}", logFile.string(), fileError);
    }
}

// Work still winding down, such as a download thread past the cancel wait, may log after this
// point. The default logger stays in place, since replacing it while another thread logs
// through it is a data race; with its level off it drops every later line.
void Logging::shutdown() {
    const auto logger = spdlog::default_logger();
    logger->set_level(spdlog::level::off);
    logger->flush();
}

} // namespace qel::app
