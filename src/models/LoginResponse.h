/*
 * A flat record of a sign-in answer: the token fields, nested under "tokens" in the JSON, sit
 * beside the profile.
 */
#pragma once

#include "models/UserProfile.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qel::models {

struct LoginResponse {
    std::string accessToken;
    std::string refreshToken;
    int64_t expiresAt = 0;
    UserProfile profile;
};

void from_json(const nlohmann::json& json, LoginResponse& response);

} // namespace qel::models
