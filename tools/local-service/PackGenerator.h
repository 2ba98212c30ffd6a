#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qel::localservice {

inline constexpr const char* kGameJarPath = "libraries/qel/demo-game/1.0/demo-game.jar";

struct PackFileEntry {
    std::string path; // relative, '/'-separated
    int64_t size = 0;
    std::string sha256;
};

struct Pack {
    std::string id;
    std::string version;
    std::filesystem::path root;
    std::vector<PackFileEntry> files;
    std::map<std::string, std::size_t> indexByPath;
};

struct PackRecipe {
    std::string id;
    int version = 1; // 2: the next version, with changed, added and dropped files
    bool small = false;
    std::filesystem::path gameJar; // copied into the pack; empty or missing: a pack without it
};

// Writes the pack into an emptied root folder. The same recipe always gives the same files
// with the same content; filesystem failures raise std::filesystem::filesystem_error.
Pack generatePack(const PackRecipe& recipe, const std::filesystem::path& root);

} // namespace qel::localservice
