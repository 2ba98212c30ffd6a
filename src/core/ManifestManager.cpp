#include "core/ManifestManager.h"

#include "core/FileVerifier.h"
#include "platform/FileReplacer.h"
#include "platform/LogEscape.h"
#include "platform/Paths.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <spdlog/spdlog.h>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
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

// The file a path names, spelled one way: "mods//a.jar", "./mods/a.jar" and "mods/a.jar/" are
// all "mods/a.jar".
std::string normalPath(const std::string& path) {
    std::string normal = fs::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.ends_with('/')) {
        normal.pop_back();
    }
    return normal;
}

void refuseEscapingPaths(const models::PackManifest& manifest) {
    // Two entries for one file would share one staging file, each worker checking only its own
    // stream.
    std::map<std::string, const std::string*> seen;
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
        const auto [earlier, added] = seen.emplace(normalPath(file.path), &file.path);
        if (!added) {
            throw std::runtime_error(
                "two file paths name one file: " + nlohmann::json(*earlier->second).dump() +
                " and " + nlohmann::json(file.path).dump());
        }
    }
}

bool isUnderLauncherFolder(const std::string& key) {
    return key.size() > 4 && key.compare(0, 4, ".qel") == 0 && (key[4] == '/' || key[4] == '\\');
}

// What the tests before hashing found for one entry.
enum class SizeTest { Missing, SizeMismatch, NeedsHash, UpToDate };

SizeTest testSize(const models::PackFile& file, const fs::path& fullPath, uintmax_t& localSize) {
    std::error_code error;
    // An existence test that fails counts as missing.
    if (!fs::exists(fullPath, error)) {
        return SizeTest::Missing;
    }
    localSize = fs::file_size(fullPath, error);
    if (error) {
        localSize = kUnknownSize;
        return SizeTest::SizeMismatch;
    }
    if (std::cmp_not_equal(localSize, file.size)) {
        return SizeTest::SizeMismatch;
    }
    return file.sha256.empty() ? SizeTest::UpToDate : SizeTest::NeedsHash;
}

// What diffManifest learns of one entry before it judges it.
struct Examined {
    SizeTest sizeTest = SizeTest::Missing;
    uintmax_t localSize = 0;
    FileVerifier::FileDigest digest; // only for SizeTest::NeedsHash
};

// Tests and hashes the entries on up to the hardware's thread count, the calling thread among
// them; a thread that cannot be started leaves its share to the others. Nothing is logged here,
// so that the caller can log in manifest order.
std::vector<Examined> examineFiles(const std::vector<models::PackFile>& files,
                                   const std::vector<fs::path>& paths) {
    std::vector<Examined> examined(paths.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            Examined& entry = examined[i];
            entry.sizeTest = testSize(files[i], paths[i], entry.localSize);
            if (entry.sizeTest == SizeTest::NeedsHash) {
                entry.digest = FileVerifier::hashFile(paths[i]);
            }
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), paths.size());
    std::vector<std::jthread> helpers;
    try {
        while (helpers.size() + 1 < threads) {
            helpers.emplace_back(work);
        }
    } catch (const std::system_error&) {
    }
    work();
    helpers.clear();
    return examined;
}

} // namespace

ManifestManager::ManifestManager(QObject* parent)
    : QObject(parent) {}

std::optional<models::PackManifest> ManifestManager::fetchManifest(const std::string& url,
                                                                   const std::string& token) {
    m_http.setBearerToken(token);
    const network::HttpResponse response = m_http.get(url);
    if (!response.succeeded()) {
        spdlog::error("Failed to fetch manifest from {} (HTTP {})", platform::logEscaped(url),
                      response.statusCode);
        return std::nullopt;
    }
    try {
        auto manifest = nlohmann::json::parse(response.body).get<models::PackManifest>();
        refuseEscapingPaths(manifest);
        spdlog::info("Fetched manifest: pack={} version={} files={}",
                     platform::logEscaped(manifest.packId), platform::logEscaped(manifest.version),
                     manifest.files.size());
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
        // A file that cannot be opened reaches the parser as empty input, a parse error. Read
        // whole first: the parser takes a stream one character at a time.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.view()).get<models::PackManifest>();
    } catch (const std::exception& error) {
        spdlog::warn("Failed to load local manifest for {}: {}", platform::logEscaped(serverId),
                     error.what());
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
    spdlog::info("Saved local manifest for {}", platform::logEscaped(serverId));
    return true;
}

std::vector<FileDiff> ManifestManager::diffManifest(const models::PackManifest& manifest,
                                                    const fs::path& instanceDir) {
    const std::size_t count = manifest.files.size();
    std::vector<fs::path> fullPaths;
    fullPaths.reserve(count);
    for (const models::PackFile& file : manifest.files) {
        fullPaths.push_back(instanceDir / file.path);
    }
    const std::vector<Examined> examined = examineFiles(manifest.files, fullPaths);

    std::vector<FileDiff> diffs;
    diffs.reserve(count);
    std::size_t flagged = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const models::PackFile& file = manifest.files[i];
        const Examined& entry = examined[i];
        bool needsUpdate = true;
        switch (entry.sizeTest) {
        case SizeTest::Missing:
            spdlog::debug("Missing: {}", platform::logEscaped(file.path));
            break;
        case SizeTest::SizeMismatch:
            spdlog::debug("Size mismatch: {} (local={}, expected={})",
                          platform::logEscaped(file.path), entry.localSize, file.size);
            break;
        case SizeTest::NeedsHash:
            needsUpdate = !FileVerifier::judge(fullPaths[i], file.sha256, entry.digest);
            if (needsUpdate) {
                spdlog::debug("Hash mismatch: {}", platform::logEscaped(file.path));
            }
            break;
        case SizeTest::UpToDate:
            needsUpdate = false;
            break;
        }
        flagged += needsUpdate ? 1 : 0;
        diffs.push_back({file, needsUpdate});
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
