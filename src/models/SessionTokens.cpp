/*
 * Reads the token fields from a JSON object; the LoginResponse conversion runs it on the nested
 * "tokens" object.
 */
#include "models/SessionTokens.h"

#include "models/RecordReader.h"

namespace qel::models {

void from_json(const nlohmann::json& json, SessionTokens& tokens) {
    RecordReader(json, tokens)
        .read("access_token", &SessionTokens::accessToken)
        .read("refresh_token", &SessionTokens::refreshToken)
        .read("expires_at", &SessionTokens::expiresAt);
}

} // namespace qel::models
