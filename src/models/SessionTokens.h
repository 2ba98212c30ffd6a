#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qel::models {

// The token triple as the service and the keyring carry it: the "tokens" object of a sign-in
// answer, the top level of a refresh answer and the "auth_tokens" keyring entry.
struct SessionTokens {
    std::string accessToken;
    std::string refreshToken;
    int64_t expiresAt = 0;
};

void from_json(const nlohmann::json& json, SessionTokens& tokens);

} // namespace qel::models
