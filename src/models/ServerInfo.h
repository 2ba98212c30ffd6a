/*
 * One entry of the server list as a plain value.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qel::models {

struct ServerInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string clientVersion;
    std::string loader;
    std::string packManifestUrl;
    // Applies when the key is absent; a given 0 stays 0.
    int32_t recommendedRamMb = 4096;
};

void from_json(const nlohmann::json& json, ServerInfo& server);

} // namespace qel::models
