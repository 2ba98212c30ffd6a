/*
 * Identifies a player by three strings, each empty when its key is missing.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qel::models {

struct UserProfile {
    std::string uuid;
    std::string username;
    std::string displayName;
};

void from_json(const nlohmann::json& json, UserProfile& profile);

} // namespace qel::models
