/*
 * Fills the process-wide configuration from JSON, writes it back, and answers which RAM figure
 * applies to a server. Both load methods parse through parseDocument, which limits nesting, and
 * hand the result to applyJson, which overlays what the document holds on the current values. They
 * turn exceptions into a log line and a false result, while applyJson itself throws. save goes the
 * other way through toJson, so a key added to one of the two belongs in the other as well. A
 * change made by setRamForServer stays in memory until save is called.
 */
#include "config/Config.h"

#include "models/RecordReader.h"
#include "platform/FileReplacer.h"

#include <fstream>
#include <spdlog/spdlog.h>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qel::config {
namespace {

// The %2B is the percent-encoded plus sign of jdk-21.0.4+7, and the trailing slash is needed
// because temurinRow appends the archive name directly. Moving to another release means changing
// this, the name pattern in temurinRow, and the digests and binary paths in
// defaultJavaDistributions together.
constexpr const char* kRuntimeBaseUrl =
    "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.4%2B7/";

// Derives the id, archive name and URL from the same parts. For macos, x64 and tar.gz the id is
// temurin-21-macos-x64, while the archive is OpenJDK21U-jre_x64_mac_hotspot_21.0.4_7.tar.gz, with
// the short system name.
models::JavaDistribution temurinRow(const std::string& os, const std::string& arch,
                                    const std::string& archiveType, const std::string& binaryPath,
                                    const std::string& sha256) {
    const std::string archiveOs = os == "macos" ? "mac" : os;
    const std::string archiveName =
        "OpenJDK21U-jre_" + arch + "_" + archiveOs + "_hotspot_21.0.4_7." + archiveType;
    return {.id = "temurin-21-" + os + "-" + arch,
            .os = os,
            .arch = arch,
            .javaVersion = 21,
            .url = kRuntimeBaseUrl + archiveName,
            .sha256 = sha256,
            .archiveType = archiveType,
            .binaryPath = binaryPath};
}

// Copying or writing a document recurses once per level, so a deeper one would overflow the stack.
constexpr int kMaxDocumentDepth = 256;

nlohmann::json parseDocument(const char* begin, const char* end) {
    using Event = nlohmann::json::parse_event_t;
    // The parser passes the number of levels already open around the one that starts.
    return nlohmann::json::parse(begin, end, [](int openLevels, Event event, nlohmann::json&) {
        // The outermost value starts with 0 levels open, so 256 nested levels pass and the start
        // of the 257th throws.
        if ((event == Event::object_start || event == Event::array_start) &&
            openLevels >= kMaxDocumentDepth) {
            throw std::runtime_error("document nested deeper than " +
                                     std::to_string(kMaxDocumentDepth) + " levels");
        }
        // Returning false would drop the value from the parsed result.
        return true;
    });
}

// An absent key leaves the field as it was. A value that cannot be converted throws out of
// applyJson, so the keys after it are not read.
template <typename Field>
void readIfPresent(const nlohmann::json& object, const char* key, Field& field) {
    if (const auto it = object.find(key); it != object.end()) {
        // get alone would cast an out-of-range number without complaint, so integer fields are
        // checked before the assignment.
        if constexpr (models::kIsIntegerField<Field>) {
            models::requireIntegerField<Field>(*it);
        }
        field = it->get<Field>();
    }
}

// A file that cannot be opened gives an empty text, which the parser then rejects, so load still
// reports failure.
std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

Config& Config::instance() {
    static Config config;
    return config;
}

std::vector<models::JavaDistribution> Config::defaultJavaDistributions() {
    const std::string jreBin = "jdk-21.0.4+7-jre/bin/java";
    const std::string macJreBin = "jdk-21.0.4+7-jre/Contents/Home/bin/java";
    // The macOS digests were not available when the table was written; those rows are never
    // chosen on this platform.
    return {
        temurinRow("windows", "x64", "zip", "jdk-21.0.4+7-jre/bin/java.exe",
                   "b58f6117d26a138da4cb962b974efc4be4b88b65093366146965d16ad3c45e75"),
        temurinRow("linux", "x64", "tar.gz", jreBin,
                   "d3affbb011ca6c722948f6345d15eba09bded33f9947d4d67e09723e2518c12a"),
        temurinRow("linux", "aarch64", "tar.gz", jreBin,
                   "58845ce4275f3ec74fba075597c8216bb201773da036c4703be8b7b7b457355d"),
        temurinRow("macos", "x64", "tar.gz", macJreBin, ""),
        temurinRow("macos", "aarch64", "tar.gz", macJreBin, ""),
    };
}

bool Config::load(const std::filesystem::path& path) {
    try {
        if (!std::filesystem::exists(path)) {
            spdlog::warn("Config file not found at {}, using defaults", path.string());
            return false;
        }
        const std::string text = readWholeFile(path);
        applyJson(parseDocument(text.data(), text.data() + text.size()));
        spdlog::info("Config loaded from {}", path.string());
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse config: {}", e.what());
        return false;
    }
}

bool Config::loadFromData(const char* data, std::size_t size) {
    try {
        applyJson(parseDocument(data, data + size));
        spdlog::info("Config loaded from embedded resource");
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse embedded config: {}", e.what());
        return false;
    }
}

// A document that is not an object changes nothing and still counts as applied. An endpoints or
// settings section of another kind is skipped in the same way.
bool Config::applyJson(const nlohmann::json& document) {
    if (!document.is_object()) {
        return true;
    }
    if (const auto it = document.find("endpoints"); it != document.end() && it->is_object()) {
        readIfPresent(*it, "base_url", endpoints.baseUrl);
        readIfPresent(*it, "auth_login", endpoints.authLogin);
        readIfPresent(*it, "auth_refresh", endpoints.authRefresh);
        readIfPresent(*it, "auth_me", endpoints.authMe);
        readIfPresent(*it, "server_list", endpoints.serverList);
        readIfPresent(*it, "server_access", endpoints.serverAccess);
        readIfPresent(*it, "launcher_latest", endpoints.launcherLatest);
        readIfPresent(*it, "launcher_check", endpoints.launcherCheck);
        readIfPresent(*it, "auth_logout", endpoints.authLogout);
        readIfPresent(*it, "health", endpoints.health);
    }
    if (const auto it = document.find("settings"); it != document.end() && it->is_object()) {
        readIfPresent(*it, "max_concurrent_downloads", maxConcurrentDownloads);
        readIfPresent(*it, "default_ram_mb", defaultRamMb);
        readIfPresent(*it, "min_ram_mb", minRamMb);
        readIfPresent(*it, "max_ram_mb", maxRamMb);
        readIfPresent(*it, "check_launcher_updates", checkLauncherUpdates);
    }
    if (const auto it = document.find("java_distributions"); it != document.end()) {
        // Replaces the whole table instead of merging rows: a section without a distributions key
        // empties the list, and a section that is not an object throws.
        javaDistributions = it->value("distributions", std::vector<models::JavaDistribution>{});
    }
    if (const auto it = document.find("server_overrides"); it != document.end()) {
        // Taken over whatever its kind, which is why ramForServer tests the kinds before reading.
        serverOverrides = *it;
    }
    return true;
}

// launcherVersion is not written, and applyJson does not read it, so no document changes it.
nlohmann::json Config::toJson() const {
    nlohmann::json document;
    document["endpoints"] = {
        {"base_url", endpoints.baseUrl},
        {"auth_login", endpoints.authLogin},
        {"auth_refresh", endpoints.authRefresh},
        {"auth_me", endpoints.authMe},
        {"server_list", endpoints.serverList},
        {"server_access", endpoints.serverAccess},
        {"launcher_latest", endpoints.launcherLatest},
        {"launcher_check", endpoints.launcherCheck},
        {"auth_logout", endpoints.authLogout},
        {"health", endpoints.health},
    };
    document["settings"] = {
        {"max_concurrent_downloads", maxConcurrentDownloads},
        {"default_ram_mb", defaultRamMb},
        {"min_ram_mb", minRamMb},
        {"max_ram_mb", maxRamMb},
        {"check_launcher_updates", checkLauncherUpdates},
    };
    document["java_distributions"] = {{"distributions", javaDistributions}};
    document["server_overrides"] = serverOverrides;
    return document;
}

bool Config::save(const std::filesystem::path& path) const {
    std::string text;
    try {
        // The text is complete before the file is touched, so a failure here, such as a string
        // that is not valid UTF-8, leaves the old file as it was.
        text = toJson().dump(2);
    } catch (const std::exception& e) {
        spdlog::error("Failed to save config: {}", e.what());
        return false;
    }
    // An empty string from replace means success.
    if (const std::string failure = platform::FileReplacer::replace(path, text); !failure.empty()) {
        spdlog::error("Failed to save config: {}", failure);
        return false;
    }
    spdlog::info("Config saved to {}", path.string());
    return true;
}

// Looks for the server's ram_mb override, then a positive fallbackMb, then defaultRamMb. With no
// override and a fallbackMb of 0, the compiled default gives 4096. The result is not held to
// minRamMb and maxRamMb here.
int32_t Config::ramForServer(const std::string& serverId, int32_t fallbackMb) const {
    if (serverOverrides.is_object()) {
        const auto entry = serverOverrides.find(serverId);
        if (entry != serverOverrides.end() && entry->is_object()) {
            const auto ram = entry->find("ram_mb");
            // Only numbers and booleans convert; any other kind counts as no override, and so
            // does a floating-point number outside the field's range.
            if (ram != entry->end() && (ram->is_number() || ram->is_boolean()) &&
                models::fitsIntegerField<int32_t>(*ram)) {
                return ram->get<int32_t>();
            }
        }
    }
    return fallbackMb > 0 ? fallbackMb : defaultRamMb;
}

void Config::setRamForServer(const std::string& serverId, int32_t ramMb) {
    // Built on a copy so that the library's type error (305) for other kinds changes nothing.
    nlohmann::json updated = serverOverrides.is_null() ? nlohmann::json::object() : serverOverrides;
    // Creates the server's entry when it is missing and keeps the other keys of an existing one.
    updated[serverId]["ram_mb"] = ramMb;
    serverOverrides = std::move(updated);
}

} // namespace qel::config
