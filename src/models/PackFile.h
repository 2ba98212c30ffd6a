/*
 * One file entry of a pack manifest, comparable by value.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qel::models {

struct PackFile {
    std::string path;
    std::string sha256;
    // 64 bits wide, so sizes of 2 GiB and more fit.
    int64_t size = 0;

    bool operator==(const PackFile&) const = default;
};

void from_json(const nlohmann::json& json, PackFile& file);
void to_json(nlohmann::json& json, const PackFile& file);

} // namespace qel::models
