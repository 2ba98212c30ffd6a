/*
 * A plain record of one Java download that compares by value and that the JSON library converts
 * through the two free functions.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qel::models {

struct JavaDistribution {
    std::string id;
    std::string os;
    std::string arch;
    // A missing "java_version" key also reads as 0.
    int32_t javaVersion = 0;
    std::string url;
    std::string sha256;
    std::string archiveType;
    std::string binaryPath;

    bool operator==(const JavaDistribution&) const = default;
};

void from_json(const nlohmann::json& json, JavaDistribution& row);
void to_json(nlohmann::json& json, const JavaDistribution& row);

} // namespace qel::models
