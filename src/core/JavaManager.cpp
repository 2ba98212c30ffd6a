#include "core/JavaManager.h"

#include "config/Config.h"
#include "core/FileVerifier.h"
#include "platform/Paths.h"
#include "platform/PlatformNames.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <spdlog/spdlog.h>
#include <system_error>
#include <vector>

namespace qel::core {

namespace fs = std::filesystem;
using platform::kArchName;
using platform::kOSName;

namespace {

constexpr int kProbeTimeoutMs = 10000;
constexpr int kWhichTimeoutMs = 5000;
constexpr std::size_t kArchiveBlockSize = 65536;
constexpr int kExtractOptions =
    ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS;
constexpr const char* kSystemJavaBases[] = {
    "/usr/lib/jvm", "/usr/local/lib/jvm", "/usr/java", "/opt/java", "/opt/jdk", "/usr/local/java"};

fs::path installDirOf(const models::JavaDistribution& distribution) {
    return platform::Paths::javaDir() / distribution.id;
}

fs::path javaExecutableOf(const models::JavaDistribution& distribution) {
    return installDirOf(distribution) / distribution.binaryPath;
}

fs::path cachedArchiveOf(const models::JavaDistribution& distribution) {
    return platform::Paths::cacheDir() / (distribution.id + "." + distribution.archiveType);
}

bool existsQuietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool isDirectoryQuietly(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

QString programOf(const fs::path& path) {
    return QFile::decodeName(path.c_str());
}

// --- system search --------------------------------------------------------------------------

void addIfExists(std::vector<fs::path>& candidates, const fs::path& path) {
    if (existsQuietly(path)) {
        candidates.push_back(path);
    }
}

void collectJavaHome(std::vector<fs::path>& candidates) {
    if (const char* javaHome = std::getenv("JAVA_HOME")) {
        addIfExists(candidates, fs::path(javaHome) / "bin" / "java");
    }
}

// One level deep, in the order the file system lists the entries.
void collectFromBase(std::vector<fs::path>& candidates, const fs::path& base) {
    std::error_code error;
    fs::directory_iterator it(base, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (isDirectoryQuietly(it->path())) {
            addIfExists(candidates, it->path() / "bin" / "java");
        }
    }
}

// The resolved form of each printed path goes first, so a link is probed through its target.
void collectFromWhich(std::vector<fs::path>& candidates) {
    QProcess which;
    which.start(QStringLiteral("which"), {QStringLiteral("java")}, QIODevice::ReadWrite);
    if (!which.waitForFinished(kWhichTimeoutMs) || which.exitStatus() != QProcess::NormalExit ||
        which.exitCode() != 0) {
        return;
    }
    for (const QByteArray& piece : which.readAllStandardOutput().split('\n')) {
        const QByteArray line = piece.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const fs::path printed(line.toStdString());
        std::error_code error;
        const fs::path canonical = fs::canonical(printed, error);
        if (!error && canonical != printed) {
            candidates.push_back(canonical);
        }
        addIfExists(candidates, printed);
    }
}

std::vector<fs::path> collectSystemCandidates() {
    std::vector<fs::path> candidates;
    collectJavaHome(candidates);
    for (const char* base : kSystemJavaBases) {
        collectFromBase(candidates, base);
    }
    collectFromWhich(candidates);
    return candidates;
}

// --- unpacking ------------------------------------------------------------------------------

struct ReadArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

std::string errorText(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown error";
}

bool hasDotDot(const fs::path& path) {
    return std::any_of(path.begin(), path.end(),
                       [](const fs::path& component) { return component == ".."; });
}

bool leavesLexically(const fs::path& normalized) {
    return normalized.is_absolute() || (!normalized.empty() && *normalized.begin() == "..");
}

// Where the path ends up once the links already on disk are followed, checked against the
// resolved destination. Needed besides the lexical rules: links that each stay inside can still
// combine into a way out (a link "d" -> "." makes "d/e" -> ".." point above the destination).
bool landsWithin(const fs::path& root, const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) {
        return false;
    }
    const fs::path relative = resolved.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

std::optional<std::string> symlinkRefusal(const fs::path& path, const fs::path& destination,
                                          const fs::path& root, const char* target) {
    const fs::path linkDir = path.parent_path();
    if (!target || leavesLexically((linkDir / target).lexically_normal()) ||
        !landsWithin(root, destination / linkDir / target)) {
        return fmt::format("symbolic link {} -> {} leaves the destination", path.string(),
                           target ? target : "");
    }
    return std::nullopt;
}

std::optional<std::string> hardlinkRefusal(const fs::path& path, const fs::path& destination,
                                           const fs::path& root, const fs::path& target) {
    if (target.is_absolute() || hasDotDot(target) || !landsWithin(root, destination / target)) {
        return fmt::format("hard link {} -> {} leaves the destination", path.string(),
                           target.string());
    }
    return std::nullopt;
}

// Why the entry may not be written below the destination, or nothing when it may.
std::optional<std::string> confinementRefusal(archive_entry* entry, const fs::path& destination,
                                              const fs::path& root) {
    const char* stored = archive_entry_pathname(entry);
    if (!stored) {
        return std::string("entry without a readable path");
    }
    const fs::path path(stored);
    const fs::path placed = destination / path;
    if (path.is_absolute() || hasDotDot(path) || !landsWithin(root, placed.parent_path()) ||
        !landsWithin(root, placed)) {
        return fmt::format("entry {} leaves the destination", path.string());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        return symlinkRefusal(path, destination, root, archive_entry_symlink(entry));
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        return hardlinkRefusal(path, destination, root, hardlink);
    }
    return std::nullopt;
}

void placeUnder(archive_entry* entry, const fs::path& destination) {
    archive_entry_set_pathname(entry, (destination / archive_entry_pathname(entry)).c_str());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    }
}

// False when a block cannot be written; a failing read just ends the entry.
bool copyEntryData(archive* reader, archive* writer) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (archive_read_data_block(reader, &block, &size, &offset) == ARCHIVE_OK) {
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
            return false;
        }
    }
    return true;
}

bool writeEntry(archive* reader, archive* writer, archive_entry* entry, const fs::path& destination,
                const fs::path& root) {
    if (const auto refusal = confinementRefusal(entry, destination, root)) {
        spdlog::error("extract header error: {}", *refusal);
        return false;
    }
    placeUnder(entry, destination);
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
        spdlog::error("extract header error: {}", errorText(writer));
        return false;
    }
    if (archive_entry_size(entry) > 0 && !copyEntryData(reader, writer)) {
        spdlog::error("extract write error: {}", errorText(writer));
        archive_write_finish_entry(writer);
        return false;
    }
    archive_write_finish_entry(writer);
    return true;
}

} // namespace

JavaManager::JavaManager(QObject* parent)
    : QObject(parent) {}

fs::path JavaManager::ensureJava(int version) {
    if (auto local = findLocalJava(version)) {
        return *local;
    }
    if (auto system = findSystemJava(version)) {
        return *system;
    }
    spdlog::info("No local or system Java {} found, attempting download...", version);
    const auto distribution = selectDistribution(version);
    if (!distribution) {
        spdlog::error("Cannot download Java {}: no distribution configured for {}/{}", version,
                      kOSName, kArchName);
        return {};
    }
    Q_EMIT statusMessage(QStringLiteral("Downloading Java %1...").arg(version));
    if (!downloadJava(*distribution)) {
        return {};
    }
    const fs::path executable = javaExecutableOf(*distribution);
    if (!existsQuietly(executable)) {
        spdlog::error("Java binary not found at expected path after extraction: {}",
                      executable.string());
        return {};
    }
    std::error_code ignored;
    fs::permissions(executable,
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ignored);
    spdlog::info("Java {} ready at {}", version, executable.string());
    return executable;
}

std::optional<models::JavaDistribution> JavaManager::selectDistribution(int version) const {
    for (const auto& distribution : config::Config::instance().javaDistributions) {
        if (distribution.javaVersion == version && distribution.os == kOSName &&
            distribution.arch == kArchName) {
            return distribution;
        }
    }
    spdlog::debug("No Java {} distribution configured for {}/{}", version, kOSName, kArchName);
    return std::nullopt;
}

std::optional<fs::path> JavaManager::findLocalJava(int version) const {
    const auto distribution = selectDistribution(version);
    if (!distribution) {
        return std::nullopt;
    }
    const fs::path executable = javaExecutableOf(*distribution);
    if (!existsQuietly(executable)) {
        return std::nullopt;
    }
    spdlog::info("Found local Java {}: {}", version, executable.string());
    return executable;
}

int JavaManager::getJavaMajorVersion(const fs::path& executable) {
    static const QRegularExpression kVersionPattern(QStringLiteral("(?:openjdk|java)\\s+(\\d+)"));
    QProcess process;
    process.start(programOf(executable), {QStringLiteral("--version")}, QIODevice::ReadWrite);
    if (!process.waitForFinished(kProbeTimeoutMs)) {
        return 0;
    }
    QByteArray output = process.readAllStandardOutput();
    if (output.isEmpty()) {
        output = process.readAllStandardError();
    }
    const QRegularExpressionMatch match = kVersionPattern.match(QString::fromUtf8(output));
    if (!match.hasMatch()) {
        return 0;
    }
    bool fits = false;
    const int major = match.captured(1).toInt(&fits);
    return fits ? major : 0;
}

std::optional<fs::path> JavaManager::findSystemJava(int version) const {
    spdlog::info("Searching for system Java {}...", version);
    for (const fs::path& candidate : collectSystemCandidates()) {
        const int found = getJavaMajorVersion(candidate);
        spdlog::debug("Java candidate: {} -> version {}", candidate.string(), found);
        if (found == version) {
            spdlog::info("Found system Java {} at {}", version, candidate.string());
            return candidate;
        }
    }
    spdlog::warn("No system Java {} found", version);
    return std::nullopt;
}

bool JavaManager::downloadJava(const models::JavaDistribution& distribution) {
    const fs::path archivePath = cachedArchiveOf(distribution);
    const fs::path installDir = installDirOf(distribution);
    spdlog::info("Downloading Java: {} -> {}", distribution.url, archivePath.string());
    const auto response = m_http.downloadFile(
        distribution.url, archivePath.string(),
        [this](int64_t downloaded, int64_t total) { Q_EMIT downloadProgress(downloaded, total); });
    if (!response.succeeded()) {
        spdlog::error("Failed to download Java: {}", response.error);
        return false;
    }
    std::error_code ignored;
    if (!distribution.sha256.empty()) {
        Q_EMIT statusMessage(QStringLiteral("Verifying Java archive..."));
        if (!FileVerifier::verify(archivePath, distribution.sha256)) {
            spdlog::error("Java archive SHA-256 verification failed");
            fs::remove(archivePath, ignored);
            return false;
        }
    }
    Q_EMIT statusMessage(QStringLiteral("Extracting Java..."));
    fs::create_directories(installDir, ignored);
    if (!extractArchive(archivePath, installDir, distribution.archiveType)) {
        spdlog::error("Failed to extract Java archive");
        fs::remove_all(installDir, ignored);
        return false;
    }
    fs::remove(archivePath, ignored);
    spdlog::info("Java {} installed to {}", distribution.id, installDir.string());
    return true;
}

bool JavaManager::extractArchive(const fs::path& archivePath, const fs::path& destination,
                                 const std::string& /*archiveType*/) {
    ReadArchive reader(archive_read_new());
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    WriteArchive writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), kExtractOptions);
    archive_write_disk_set_standard_lookup(writer.get());

    if (archive_read_open_filename(reader.get(), archivePath.c_str(), kArchiveBlockSize) !=
        ARCHIVE_OK) {
        spdlog::error("Cannot open archive {}: {}", archivePath.string(), errorText(reader.get()));
        return false;
    }
    std::error_code ignored;
    const fs::path root = fs::weakly_canonical(destination, ignored);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        if (!writeEntry(reader.get(), writer.get(), entry, destination, root)) {
            return false;
        }
    }
    return true;
}

} // namespace qel::core
