#include "platform/Paths.h"

#include <cstdlib>
#include <ctime>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace qel::platform {

namespace fs = std::filesystem;

fs::path Paths::s_dataDir;

namespace {

constexpr const char* kAppDirName = "didoraruruz";

fs::path underHome(const fs::path& home) {
    return home / ".local" / "share" / kAppDirName;
}

} // namespace

fs::path Paths::chooseDataDir() {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask. With HOME=/home/u
    // the next step gives /home/u/.local/share/didoraruruz.
    if (const char* xdg = std::getenv("XDG_DATA_HOME");
        xdg && *xdg && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / kAppDirName;
    }
    if (const char* home = std::getenv("HOME")) {
        return underHome(home);
    }
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
        return underHome(entry->pw_dir);
    }
    // With no home known, the folder is relative to the working directory.
    return kAppDirName;
}

void Paths::init() {
    // Set before the loop, because the getters in its list read it.
    s_dataDir = chooseDataDir();
    spdlog::info("Data directory: {}", s_dataDir.string());
    for (const auto& dir : {s_dataDir, instancesDir(), javaDir(), logsDir(), cacheDir()}) {
        // The error code keeps a failure from throwing, so the remaining folders are still tried.
        std::error_code error;
        fs::create_directories(dir, error);
        if (error) {
            spdlog::error("Failed to create directory {}: {}", dir.string(), error.message());
        }
    }
}

const fs::path& Paths::dataDir() {
    return s_dataDir;
}
fs::path Paths::instancesDir() {
    return s_dataDir / "instances";
}
fs::path Paths::javaDir() {
    return s_dataDir / "java";
}
fs::path Paths::logsDir() {
    return s_dataDir / "logs";
}
fs::path Paths::cacheDir() {
    return s_dataDir / "cache";
}
fs::path Paths::configFilePath() {
    return s_dataDir / "config.json";
}

// The name follows the local calendar day, so a call after midnight answers a different file.
fs::path Paths::currentLogFile() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "qel_%Y-%m-%d.log", &local);
    return logsDir() / name;
}

bool Paths::isValidInstanceId(const std::string& serverId) {
    // An empty id or "." would name the instances folder itself, ".." its parent, and a slash
    // would add components; "a..b" passes.
    return !serverId.empty() && serverId != "." && serverId != ".." &&
           serverId.find('/') == std::string::npos && serverId.find('\0') == std::string::npos;
}

fs::path Paths::instanceDir(const std::string& serverId) {
    if (!isValidInstanceId(serverId)) {
        throw std::invalid_argument("Invalid instance id: '" + serverId + "'");
    }
    return instancesDir() / serverId;
}

fs::path Paths::instanceStagingDir(const std::string& serverId) {
    return instanceDir(serverId) / ".qel" / "staging";
}

fs::path Paths::instanceManifestPath(const std::string& serverId) {
    return instanceDir(serverId) / ".qel" / "manifest.json";
}

fs::path Paths::instanceBackupDir(const std::string& serverId) {
    return instanceDir(serverId) / ".qel" / "backup";
}

fs::path Paths::instanceLockPath(const std::string& serverId) {
    return instanceDir(serverId) / ".qel" / "lock";
}

} // namespace qel::platform
