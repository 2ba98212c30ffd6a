#pragma once

#include <filesystem>
#include <string>

namespace qel::platform {

// Names every directory and file under the per-user data directory. Only init() touches the
// filesystem; the instance getters refuse ids that are not one plain path component.
class Paths {
public:
    static void init();

    static const std::filesystem::path& dataDir();
    static std::filesystem::path instancesDir();
    static std::filesystem::path javaDir();
    static std::filesystem::path logsDir();
    static std::filesystem::path cacheDir();
    static std::filesystem::path configFilePath();
    static std::filesystem::path currentLogFile();

    // These raise std::invalid_argument for an id that is not a valid instance id.
    static std::filesystem::path instanceDir(const std::string& serverId);
    static std::filesystem::path instanceStagingDir(const std::string& serverId);
    static std::filesystem::path instanceManifestPath(const std::string& serverId);
    static std::filesystem::path instanceBackupDir(const std::string& serverId);
    // Held by the launcher that installs into the instance or runs its game.
    static std::filesystem::path instanceLockPath(const std::string& serverId);

    static bool isValidInstanceId(const std::string& serverId);

private:
    static std::filesystem::path chooseDataDir();

    static std::filesystem::path s_dataDir;
};

} // namespace qel::platform
