/*
 * Groups a main class, argument lists and related paths into one value.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace qel::models {

struct LaunchConfig {
    std::string mainClass;
    std::vector<std::string> jvmArgs;
    std::vector<std::string> gameArgs;
    std::vector<std::string> classpath;
    std::string nativesDir;
    std::string assetIndex;

    // Lists compare element by element, so the same classpath entries in another order make two
    // configs unequal.
    bool operator==(const LaunchConfig&) const = default;
};

void from_json(const nlohmann::json& json, LaunchConfig& launch);
void to_json(nlohmann::json& json, const LaunchConfig& launch);

} // namespace qel::models
