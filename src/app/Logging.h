#pragma once

#include <filesystem>

namespace qel::app {

// The process-wide "qel" logger: colour console (info and above) and a size-rotating file
// (debug and above), installed as the default logger.
class Logging {
public:
    Logging() = delete;

    static constexpr std::size_t kMaxFileBytes = 5242880;
    static constexpr std::size_t kRotatedFiles = 3;

    static void setup(const std::filesystem::path& logFile);
    static void shutdown();
};

} // namespace qel::app
