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
    std::filesystem::path logFile; // empty: standard output
    std::filesystem::path gameJar;
    // Empty: the account kept in the data folder (its password only for its own e-mail), else
    // demo@example.com with a random password. Another account named here drops the kept
    // sessions.
    std::string email;
    std::string password;
    bool reset = false; // forget the kept account and sessions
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
