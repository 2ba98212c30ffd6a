#include "core/ManifestManager.h"

#include "core/FileVerifier.h"
#include "platform/FileReplacer.h"
#include "platform/Paths.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qel::core {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kUnknownSize = static_cast<uintmax_t>(-1);

// A manifest path must stay below the folder it is joined to: no root, no ".." component, and no
// NUL, since the system ends a file name at the NUL ("..\0x" would act as "..").
bool escapesInstance(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return true;
    }
    const fs::path relative(path);
    if (relative.has_root_path()) {
        return true;
    }
    for (const fs::path& component : relative) {
        if (component == "..") {
            return true;
        }
    }
    return false;
}

// The launcher keeps its local manifest, staging and backup in ".qel": a pack file placed there
// could plant a manifest that names the player's files as stale.
bool entersLauncherFolder(const std::string& path) {
    for (const fs::path& component : fs::path(path)) {
        if (component != "." && !component.empty()) {
            return component == ".qel";
        }
    }
    return false;
}

void refuseEscapingPaths(const models::PackManifest& manifest) {
    for (const models::PackFile& file : manifest.files) {
        // Quoted as JSON, so control characters and NUL show in the log line.
        if (escapesInstance(file.path)) {
            throw std::runtime_error("file path leaves the instance directory: " +
                                     nlohmann::json(file.path).dump());
        }
        if (entersLauncherFolder(file.path)) {
            throw std::runtime_error("file path lies in the launcher's folder: " +
                                     nlohmann::json(file.path).dump());
        }
    }
}

bool isUnderLauncherFolder(const std::string& key) {
    return key.size() > 4 && key.compare(0, 4, ".qel") == 0 && (key[4] == '/' || key[4] == '\\');
}

bool needsUpdate(const models::PackFile& file, const fs::path& fullPath) {
    std::error_code error;
    // An existence test that fails counts as missing.
    if (!fs::exists(fullPath, error)) {
        spdlog::debug("Missing: {}", file.path);
        return true;
    }
    const uintmax_t localSize = fs::file_size(fullPath, error);
    if (error || std::cmp_not_equal(localSize, file.size)) {
        spdlog::debug("Size mismatch: {} (local={}, expected={})", file.path,
                      error ? kUnknownSize : localSize, file.size);
        return true;
    }
    if (!file.sha256.empty() && !FileVerifier::verify(fullPath, file.sha256)) {
        spdlog::debug("Hash mismatch: {}", file.path);
        return true;
    }
    return false;
}

} // namespace

ManifestManager::ManifestManager(QObject* parent)
    : QObject(parent) {}

std::optional<models::PackManifest> ManifestManager::fetchManifest(const std::string& url,
                                                                   const std::string& token) {
    m_http.setBearerToken(token);
    const network::HttpResponse response = m_http.get(url);
    if (!response.succeeded()) {
        spdlog::error("Failed to fetch manifest from {} (HTTP {})", url, response.statusCode);
        return std::nullopt;
    }
    try {
        auto manifest = nlohmann::json::parse(response.body).get<models::PackManifest>();
        refuseEscapingPaths(manifest);
        spdlog::info("Fetched manifest: pack={} version={} files={}", manifest.packId,
                     manifest.version, manifest.files.size());
        return manifest;
    } catch (const std::exception& error) {
        spdlog::error("Failed to parse manifest: {}", error.what());
        return std::nullopt;
    }
}

std::optional<models::PackManifest>
ManifestManager::loadLocalManifest(const std::string& serverId) {
    try {
        const fs::path path = platform::Paths::instanceManifestPath(serverId);
        std::error_code existsError;
        const bool exists = fs::exists(path, existsError);
        if (existsError) {
            throw fs::filesystem_error("cannot check manifest", path, existsError);
        }
        if (!exists) {
            return std::nullopt;
        }
        // A file that cannot be opened reaches the parser as empty input, a parse error.
        std::ifstream in(path, std::ios::binary);
        return nlohmann::json::parse(in).get<models::PackManifest>();
    } catch (const std::exception& error) {
        spdlog::warn("Failed to load local manifest for {}: {}", serverId, error.what());
        return std::nullopt;
    }
}

bool ManifestManager::saveLocalManifest(const models::PackManifest& manifest,
                                        const std::string& serverId) {
    fs::path path;
    try {
        path = platform::Paths::instanceManifestPath(serverId);
    } catch (const std::exception& error) {
        spdlog::error("Failed to save manifest: {}", error.what());
        return false;
    }
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) {
        spdlog::error("Cannot create manifest directory: {}", error.message());
        return false;
    }
    std::string text;
    try {
        text = nlohmann::json(manifest).dump(2);
    } catch (const std::exception& serialiseError) {
        spdlog::error("Failed to save manifest: {}", serialiseError.what());
        return false;
    }
    if (const std::string failure = platform::FileReplacer::replace(path, text); !failure.empty()) {
        spdlog::error("Failed to save manifest: {}", failure);
        return false;
    }
    spdlog::info("Saved local manifest for {}", serverId);
    return true;
}

std::vector<FileDiff> ManifestManager::diffManifest(const models::PackManifest& manifest,
                                                    const fs::path& instanceDir) {
    std::vector<FileDiff> diffs;
    diffs.reserve(manifest.files.size());
    std::size_t flagged = 0;
    for (const models::PackFile& file : manifest.files) {
        FileDiff diff{file, needsUpdate(file, instanceDir / file.path)};
        flagged += diff.needsUpdate ? 1 : 0;
        diffs.push_back(std::move(diff));
    }
    spdlog::info("Manifest diff: {}/{} files need update", flagged, diffs.size());
    return diffs;
}

std::vector<fs::path> ManifestManager::findOrphanFiles(const models::PackManifest& manifest,
                                                       const fs::path& instanceDir) {
    std::set<std::string> listed;
    for (const models::PackFile& file : manifest.files) {
        listed.insert(file.path);
    }
    std::vector<fs::path> orphans;
    std::error_code error;
    // A failing step ends the walk; what was found until then stands.
    for (fs::recursive_directory_iterator it(instanceDir, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        const fs::path relative = it->path().lexically_relative(instanceDir);
        if (relative.empty()) {
            continue;
        }
        const std::string key = relative.generic_string();
        if (isUnderLauncherFolder(key) || listed.contains(key)) {
            continue;
        }
        orphans.push_back(instanceDir / relative);
    }
    if (!orphans.empty()) {
        spdlog::info("Found {} orphan files in {}", orphans.size(), instanceDir.string());
    }
    return orphans;
}

} // namespace qel::core
