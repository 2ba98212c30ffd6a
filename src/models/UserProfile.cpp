/*
 * Reads a UserProfile from JSON. The LoginResponse conversion reaches it through "profile" and
 * uses an empty profile without that key.
 */
#include "models/UserProfile.h"

#include "models/RecordReader.h"

namespace qel::models {

void from_json(const nlohmann::json& json, UserProfile& profile) {
    RecordReader(json, profile)
        .read("uuid", &UserProfile::uuid)
        .read("username", &UserProfile::username)
        .read("display_name", &UserProfile::displayName);
}

} // namespace qel::models
