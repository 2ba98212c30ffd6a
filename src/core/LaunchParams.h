#pragma once

#include "models/LaunchConfig.h"

#include <filesystem>
#include <string>

namespace qel::core {

// Everything one start of the game needs; filled by the controller right before the launch.
struct LaunchParams {
    std::filesystem::path javaPath;
    std::filesystem::path gameDir;
    models::LaunchConfig launchConfig;
    std::string uuid;
    std::string username;
    std::string displayName; // filled, not used yet: the command line does not carry it
    std::string accessToken;
    std::string clientVersion;
    int minRamMb = 512;
    int maxRamMb = 4096;
};

} // namespace qel::core
