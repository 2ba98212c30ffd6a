#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::localservice {

struct Options {
    int port = 0;                  // 0: any free port
    std::filesystem::path dataDir; // empty: a temporary folder removed at exit
    std::filesystem::path readyFile;
    std::filesystem::path gameJar;
    std::string email = "demo@example.com";
    std::string password; // empty: a random one, printed at start-up
    std::chrono::seconds tokenLifetime{15 * 60};
    int maxFailedLogins = 5;
    long rateLimitKiB = 0; // 0: unlimited
    int packVersion = 1;
    bool smallPack = false;
    int gameSeconds = 5;
};

struct ParsedOptions {
    std::optional<Options> options; // absent when the command line was refused or help asked
    std::string message;            // why it was refused, or the usage text
    bool helpAsked = false;
};

ParsedOptions parseOptions(int argc, char** argv);

} // namespace qel::localservice
