#pragma once

#include "config/Endpoints.h"
#include "models/JavaDistribution.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qel::config {

// The process-wide configuration: compiled defaults, overlaid by one JSON document at start-up.
struct Config {
    Endpoints endpoints;
    int32_t maxConcurrentDownloads = 4;
    int32_t defaultRamMb = 4096;
    int32_t minRamMb = 512;
    int32_t maxRamMb = 16384;
    bool checkLauncherUpdates = true;
    // The launcher release as the web service numbers it: the launcher check compares the
    // service's required version with it byte for byte, the update notice the latest release.
    // It follows the service's release line, not the build's version (kVersion in Version.h,
    // also in the User-Agent), and is never read from or written to a configuration document.
    std::string launcherVersion = "1.1.1";
    std::vector<models::JavaDistribution> javaDistributions = defaultJavaDistributions();
    nlohmann::json serverOverrides; // null until a document or setRamForServer sets it

    static Config& instance();
    static std::vector<models::JavaDistribution> defaultJavaDistributions();

    // The full URL of one of the endpoints' paths, e.g. endpointUrl(&Endpoints::authMe).
    std::string endpointUrl(std::string Endpoints::*path) const {
        return endpoints.url(endpoints.*path);
    }

    bool load(const std::filesystem::path& path);
    bool loadFromData(const char* data, std::size_t size);
    // Lets the JSON library's errors reach the caller; fields applied before an error stay.
    bool applyJson(const nlohmann::json& document);
    bool save(const std::filesystem::path& path) const;

    int32_t ramForServer(const std::string& serverId, int32_t fallbackMb) const;
    // Kept in the interface, not used yet: only tests call it.
    void setRamForServer(const std::string& serverId, int32_t ramMb);

private:
    nlohmann::json toJson() const;
};

} // namespace qel::config
