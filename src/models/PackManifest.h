/*
 * Ties a list of PackFile entries and one LaunchConfig to a pack id and version. Equality reaches
 * into the nested records.
 */
#pragma once

#include "models/LaunchConfig.h"
#include "models/PackFile.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace qel::models {

struct PackManifest {
    std::string packId;
    std::string version;
    std::string baseUrl;
    std::vector<PackFile> files;
    LaunchConfig launch;
    // A manifest without "java_version" reads as 21, and to_json then writes that 21 out.
    int32_t javaVersion = 21;
    std::string signature;

    bool operator==(const PackManifest&) const = default;
};

void from_json(const nlohmann::json& json, PackManifest& manifest);
void to_json(nlohmann::json& json, const PackManifest& manifest);

} // namespace qel::models
