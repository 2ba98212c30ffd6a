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
// point: it finds a default logger without sinks. The library's own shutdown would leave no
// default logger, and a late call would then dereference null.
void Logging::shutdown() {
    // Kept until the next shutdown, so that a call already inside it ends on live sinks.
    static std::shared_ptr<spdlog::logger> retired;
    retired = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(kLoggerName));
    retired->flush();
}

} // namespace qel::app
