#include "models/LoginResponse.h"

#include "models/SessionTokens.h"

#include <nlohmann/json.hpp>

namespace qel::models {

void from_json(const nlohmann::json& json, LoginResponse& response) {
    // "tokens" is read whole before its three fields are assigned; "profile" comes after it.
    const auto tokens = json.value("tokens", SessionTokens{});
    response.accessToken = tokens.accessToken;
    response.refreshToken = tokens.refreshToken;
    response.expiresAt = tokens.expiresAt;
    response.profile = json.value("profile", UserProfile{});
}

} // namespace qel::models
