#include "core/PackInstaller.h"

#include "config/Config.h"
#include "core/FileVerifier.h"
#include "core/LogEscape.h"
#include "platform/Paths.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::core {

namespace fs = std::filesystem;
using platform::Paths;

namespace {

// Letters, digits, '-', '.', '_', '~' and '/' stay; every other byte becomes %XX.
std::string encodePath(const std::string& path) {
    return QByteArray::fromStdString(path).toPercentEncoding("/").toStdString();
}

std::string pathKey(const fs::path& relative) {
    return relative.lexically_normal().generic_string();
}

std::set<std::string> packPaths(const models::PackManifest& manifest) {
    std::set<std::string> paths;
    for (const models::PackFile& file : manifest.files) {
        paths.insert(pathKey(file.path));
    }
    return paths;
}

struct FileList {
    std::vector<fs::path> files; // relative to the walked folder, sorted
    std::error_code error;       // set when the walk stopped early
    fs::path failedEntry;        // relative path of the entry at hand then, if any
    // Relative folders that hold, at any depth, something besides folders and listed files, or
    // an empty folder: moving one of them whole would bring more than its listed files.
    std::set<fs::path> mixedFolders;
};

// Which entries a walk lists: regular files, a link counting as what it points to (the staged
// downloads), or everything but folders, a link counting as itself (what a backup holds).
enum class Listed { RegularFiles, AllButFolders };

bool isListed(const fs::directory_entry& entry, Listed listed, std::error_code& error) {
    if (listed == Listed::RegularFiles) {
        return entry.is_regular_file(error);
    }
    return !fs::is_directory(entry.symlink_status(error));
}

// The order of path::compare, element by element, taken on the text of the relative paths that
// a walk gives: a separator ranks below every other character. Far cheaper than splitting both
// paths into elements at each comparison.
bool inElementOrder(const fs::path& left, const fs::path& right) {
    const auto rank = [](char c) {
        return c == '/' ? 0 : static_cast<unsigned char>(c) + 1;
    };
    return std::lexicographical_compare(left.native().begin(), left.native().end(),
                                        right.native().begin(), right.native().end(),
                                        [&](char a, char b) { return rank(a) < rank(b); });
}

// Marks the folders that hold something a whole move must not bring along, and their ancestors.
std::set<fs::path> mixedFolders(const std::set<fs::path>& folders,
                                const std::set<fs::path>& nonEmpty, std::set<fs::path> mixed) {
    for (const fs::path& folder : folders) {
        if (!nonEmpty.contains(folder)) {
            mixed.insert(folder);
        }
    }
    std::set<fs::path> withAncestors;
    for (fs::path folder : mixed) {
        for (; !folder.empty() && withAncestors.insert(folder).second;
             folder = folder.parent_path()) {
        }
    }
    return withAncestors;
}

// The wanted entries below root; a missing root is an empty list.
FileList listFiles(const fs::path& root, Listed listed) {
    FileList list;
    std::set<fs::path> folders;
    std::set<fs::path> nonEmpty;
    std::set<fs::path> mixed;
    fs::path lastFolder;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code typeError;
        const bool wanted = isListed(*it, listed, typeError);
        if (typeError && typeError != std::errc::no_such_file_or_directory) {
            list.error = typeError;
            list.failedEntry = it->path().lexically_relative(root);
            break;
        }
        const fs::path relative = it->path().lexically_relative(root);
        // Entries come folder by folder, so most of them repeat the previous one's folder.
        if (nonEmpty.empty() || relative.parent_path().native() != lastFolder.native()) {
            lastFolder = relative.parent_path();
            nonEmpty.insert(lastFolder);
        }
        if (wanted) {
            list.files.push_back(relative);
        } else if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
            folders.insert(relative);
        } else {
            mixed.insert(relative.parent_path());
        }
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        list.error = error;
    }
    std::sort(list.files.begin(), list.files.end(), inElementOrder);
    list.mixedFolders = mixedFolders(folders, nonEmpty, std::move(mixed));
    return list;
}

// A staged copy that an earlier attempt downloaded and that still passes the digest check.
bool stagedCopyVerified(const models::PackFile& file, const fs::path& stagedPath) {
    std::error_code error;
    if (file.sha256.empty() || !fs::is_regular_file(fs::symlink_status(stagedPath, error)) ||
        std::cmp_not_equal(fs::file_size(stagedPath, error), file.size) || error) {
        return false;
    }
    return FileVerifier::hashFile(stagedPath).digest == file.sha256;
}

// Keeps in the staging folder only the verified copies of files still to be installed, so that
// the next attempt after a failed one fetches only what is missing, and nothing stale is ever
// applied. Returns the kept paths; the folder exists afterwards, as far as it can.
std::set<std::string> keepVerifiedStaging(const std::vector<FileDiff>& diffs,
                                          const fs::path& stagingDir) {
    std::set<std::string> kept;
    for (const FileDiff& diff : diffs) {
        if (diff.needsUpdate && stagedCopyVerified(diff.file, stagingDir / diff.file.path)) {
            kept.insert(pathKey(diff.file.path));
        }
    }
    std::error_code ignored;
    const FileList staged = listFiles(stagingDir, Listed::AllButFolders);
    if (staged.error) {
        kept.clear();
        fs::remove_all(stagingDir, ignored);
    }
    for (const fs::path& relative : staged.files) {
        if (!kept.contains(pathKey(relative))) {
            fs::remove(stagingDir / relative, ignored);
        }
    }
    // A folder left where a file is to be downloaded would fail its download.
    for (const FileDiff& diff : diffs) {
        if (diff.needsUpdate && !kept.contains(pathKey(diff.file.path))) {
            fs::remove_all(stagingDir / diff.file.path, ignored);
        }
    }
    fs::create_directories(stagingDir, ignored);
    return kept;
}

std::vector<network::DownloadTask> downloadTasks(const models::PackManifest& manifest,
                                                 const std::vector<FileDiff>& diffs,
                                                 const fs::path& stagingDir,
                                                 const std::set<std::string>& staged) {
    std::vector<network::DownloadTask> tasks;
    for (const FileDiff& diff : diffs) {
        if (diff.needsUpdate && !staged.contains(pathKey(diff.file.path))) {
            tasks.push_back({manifest.baseUrl + encodePath(diff.file.path),
                             (stagingDir / diff.file.path).string(),
                             diff.file.sha256,
                             diff.file.size,
                             {}});
        }
    }
    return tasks;
}

// The folders one apply has made or found already, so that each is checked only once; true for
// those the apply created itself.
using KnownFolders = std::unordered_map<std::string, bool>;

std::error_code makeFolder(const fs::path& folder, KnownFolders& known) {
    std::error_code error;
    if (known.contains(folder.native())) {
        return error;
    }
    const bool created = fs::create_directories(folder, error);
    if (!error) {
        known.emplace(folder.native(), created);
    }
    return error;
}

// A folder the apply created holds nothing but the files it moved there since. The staged paths
// are unique and sorted, so none of them meets a file there that it has to back up.
bool createdByApply(const fs::path& folder, const KnownFolders& known) {
    const auto it = known.find(folder.native());
    return it != known.end() && it->second;
}

std::error_code moveInto(const fs::path& from, const fs::path& to, KnownFolders& known) {
    std::error_code error = makeFolder(to.parent_path(), known);
    if (!error) {
        fs::rename(from, to, error);
    }
    return error;
}

bool hardLinksUnsupported(int error) {
    return error == EPERM || error == EXDEV || error == ENOTSUP || error == EMLINK;
}

// Keeps the current target at backupPath. A hard link leaves the target in place, so that the
// rename of the staged file replaces it in one step and a crash never leaves it missing; where
// hard links are not available the target is moved instead.
std::error_code backUp(const fs::path& target, const fs::path& backupPath, KnownFolders& known) {
    std::error_code error = makeFolder(backupPath.parent_path(), known);
    if (!error) {
        fs::remove(backupPath, error);
    }
    if (error) {
        return error;
    }
    if (::link(target.c_str(), backupPath.c_str()) == 0) {
        return {};
    }
    if (const int linkError = errno; !hardLinksUnsupported(linkError)) {
        return {linkError, std::generic_category()};
    }
    fs::rename(target, backupPath, error);
    return error;
}

// Moves the outermost folder above `relative` whose target does not exist yet into place in one
// rename, unless it holds more than the staged files; returns that folder. Nothing stands at the
// target, so nothing is backed up, and a folder that cannot move is left to the file by file
// moves, which meet whatever stopped it.
std::optional<fs::path> moveFreshFolder(const fs::path& relative, const fs::path& instanceDir,
                                        const fs::path& stagingDir, const FileList& staged,
                                        const KnownFolders& known, std::set<fs::path>& tried) {
    fs::path folder;
    for (const fs::path& part : relative.parent_path()) {
        folder /= part;
        const fs::path target = instanceDir / folder;
        if (staged.mixedFolders.contains(folder) || known.contains(target.native()) ||
            !tried.insert(folder).second) {
            continue;
        }
        if (::renameat2(AT_FDCWD, (stagingDir / folder).c_str(), AT_FDCWD, target.c_str(),
                        RENAME_NOREPLACE) == 0) {
            return folder;
        }
    }
    return std::nullopt;
}

bool isWithin(const fs::path& relative, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), relative.begin(), relative.end()).first ==
           folder.end();
}

bool applyStagedFile(const fs::path& relative, const fs::path& instanceDir,
                     const fs::path& stagingDir, const fs::path& backupDir, KnownFolders& known) {
    const fs::path target = instanceDir / relative;
    std::error_code error;
    const bool occupied = !createdByApply(target.parent_path(), known) && fs::exists(target, error);
    if (!error && occupied) {
        // A folder there is the player's (a saved world, say): never moved aside or replaced.
        std::error_code backupError;
        if (fs::is_directory(target, backupError)) {
            backupError = std::make_error_code(std::errc::is_a_directory);
        }
        if (!backupError) {
            backupError = backUp(target, backupDir / relative, known);
        }
        if (backupError) {
            spdlog::error("Failed to backup {}: {}", logEscaped(target.string()),
                          backupError.message());
            return false;
        }
    }
    if (!error) {
        error = moveInto(stagingDir / relative, target, known);
    }
    if (error) {
        spdlog::error("Failed to move staged file {}: {}", logEscaped(relative.string()),
                      error.message());
        return false;
    }
    return true;
}

} // namespace

PackInstaller::PackInstaller(QObject* parent)
    : QObject(parent) {
    connect(&m_downloadManager, &network::DownloadManager::progressUpdated, this,
            &PackInstaller::progressUpdated);
    connect(&m_downloadManager, &network::DownloadManager::allCompleted, this,
            &PackInstaller::onDownloadsCompleted);
}

bool PackInstaller::install(const models::ServerInfo& server, const std::string& token) {
    if (m_installing) {
        spdlog::warn("PackInstaller already running");
        return false;
    }
    m_installing = true;
    m_serverId = server.id;
    m_lastServer = server;
    spdlog::info("Starting install for server: {} ({})", logEscaped(server.name),
                 logEscaped(server.id));

    auto manifest = m_manifestManager.fetchManifest(server.packManifestUrl, token);
    if (!manifest) {
        failInstall(server.id, QStringLiteral("Failed to fetch manifest"));
        return true;
    }
    m_manifest = std::move(*manifest);

    fs::path instanceDir;
    fs::path stagingDir;
    try {
        instanceDir = Paths::instanceDir(server.id);
        stagingDir = Paths::instanceStagingDir(server.id);
    } catch (const std::invalid_argument& error) {
        spdlog::error("Cannot install server {}: {}", logEscaped(server.id), error.what());
        failInstall(server.id, QStringLiteral("Invalid server id"));
        return true;
    }
    // Failures here surface as failed downloads.
    std::error_code ignored;
    fs::create_directories(instanceDir, ignored);

    const std::vector<FileDiff> diffs = m_manifestManager.diffManifest(m_manifest, instanceDir);
    const std::set<std::string> staged = keepVerifiedStaging(diffs, stagingDir);
    std::vector<network::DownloadTask> tasks = downloadTasks(m_manifest, diffs, stagingDir, staged);
    if (tasks.empty() && staged.empty()) {
        spdlog::info("All files up to date for {}", logEscaped(server.id));
        if (saveManifestAndCleanUp(readPreviousPackPaths())) {
            m_installing = false;
            Q_EMIT installCompleted(QString::fromStdString(server.id));
        }
        return true;
    }
    if (!staged.empty()) {
        spdlog::info("Reusing {} verified staged files for {}", staged.size(),
                     logEscaped(server.id));
    }
    if (tasks.empty()) {
        finishInstall();
        return true;
    }
    spdlog::info("Need to download {} files for {}", tasks.size(), logEscaped(server.id));
    m_downloadManager.setMaxConcurrent(config::Config::instance().maxConcurrentDownloads);
    if (m_tokenSource) {
        m_downloadManager.setTokenSource(m_tokenSource);
    } else {
        m_downloadManager.setBearerToken(token);
    }
    m_downloadManager.enqueue(std::move(tasks));
    m_downloadManager.start();
    return true;
}

bool PackInstaller::repair(const std::string& serverId, const std::string& token) {
    const auto localManifest = m_manifestManager.loadLocalManifest(serverId);
    if (!localManifest) {
        spdlog::error("No local manifest for {} — cannot repair", logEscaped(serverId));
        Q_EMIT installFailed(QString::fromStdString(serverId),
                             QStringLiteral("No local manifest found"));
        return true;
    }
    models::ServerInfo server;
    server.id = serverId;
    // The local manifest holds no manifest URL; the entry of this server's last install does.
    server.packManifestUrl = m_lastServer && m_lastServer->id == serverId
                                 ? m_lastServer->packManifestUrl
                                 : localManifest->packId;
    return install(server, token);
}

void PackInstaller::onDownloadsCompleted(bool allSucceeded) {
    if (!allSucceeded) {
        // The files that arrived and passed their digest check stay in staging for the next
        // attempt, which checks them again before it reuses them.
        spdlog::error("Some downloads failed for {}", logEscaped(m_serverId));
        failInstall(m_serverId, QStringLiteral("Download failed for some files"));
        return;
    }
    finishInstall();
}

void PackInstaller::finishInstall() {
    // Read before anything is moved: it names what the launcher installed last time.
    const std::set<std::string> previousPackPaths = readPreviousPackPaths();
    if (!applyStaging(m_serverId)) {
        failInstall(m_serverId,
                    rollback(m_serverId)
                        ? QStringLiteral("Failed to apply update (rolled back)")
                        : QStringLiteral("Failed to apply update (rollback incomplete)"));
        return;
    }
    if (!saveManifestAndCleanUp(previousPackPaths)) {
        return;
    }
    m_installing = false;
    spdlog::info("Install completed for {}", logEscaped(m_serverId));
    Q_EMIT installCompleted(QString::fromStdString(m_serverId));
}

bool PackInstaller::applyStaging(const std::string& serverId) {
    const fs::path instanceDir = Paths::instanceDir(serverId);
    const fs::path stagingDir = Paths::instanceStagingDir(serverId);
    const fs::path backupDir = Paths::instanceBackupDir(serverId);
    // Failures here show up as failed backups.
    std::error_code ignored;
    fs::remove_all(backupDir, ignored);
    fs::create_directories(backupDir, ignored);

    const FileList staged = listFiles(stagingDir, Listed::RegularFiles);
    if (staged.error) {
        const fs::path& where = staged.failedEntry.empty() ? stagingDir : staged.failedEntry;
        spdlog::error("Failed to move staged file {}: {}", logEscaped(where.string()),
                      staged.error.message());
        return false;
    }
    KnownFolders known;
    std::set<fs::path> tried;
    for (auto it = staged.files.begin(); it != staged.files.end();) {
        // The files below a folder are next to each other in the sorted list.
        if (const auto folder =
                moveFreshFolder(*it, instanceDir, stagingDir, staged, known, tried)) {
            it = std::find_if_not(it, staged.files.end(),
                                  [&](const fs::path& file) { return isWithin(file, *folder); });
            continue;
        }
        if (!applyStagedFile(*it, instanceDir, stagingDir, backupDir, known)) {
            return false;
        }
        ++it;
    }
    fs::remove_all(stagingDir, ignored);
    spdlog::info("Staging applied for {}", logEscaped(serverId));
    return true;
}

bool PackInstaller::rollback(const std::string& serverId) {
    const fs::path instanceDir = Paths::instanceDir(serverId);
    const fs::path backupDir = Paths::instanceBackupDir(serverId);
    std::error_code existsError;
    if (!fs::exists(backupDir, existsError)) {
        spdlog::warn("No backup to rollback for {}", logEscaped(serverId));
        return true;
    }
    const FileList backedUp = listFiles(backupDir, Listed::AllButFolders);
    bool restoredAll = !backedUp.error;
    KnownFolders known;
    // Backwards through the apply's order, so that when two pack paths reach one file (through a
    // link of the player's) the oldest version is put back last.
    for (auto it = backedUp.files.rbegin(); it != backedUp.files.rend(); ++it) {
        const fs::path& relative = *it;
        if (const std::error_code error =
                moveInto(backupDir / relative, instanceDir / relative, known)) {
            spdlog::error("Rollback failed for {}: {}", logEscaped(relative.string()),
                          error.message());
            restoredAll = false;
        }
    }
    if (backedUp.error) {
        spdlog::error("Rollback failed for {}: {}", logEscaped(backupDir.string()),
                      backedUp.error.message());
    }
    if (!restoredAll) {
        // What could not be put back is the only copy left; the player may still recover it.
        spdlog::error("Rollback incomplete for {}: unrestored files stay in {}",
                      logEscaped(serverId), logEscaped(backupDir.string()));
        return false;
    }
    std::error_code ignored;
    fs::remove_all(backupDir, ignored);
    spdlog::info("Rollback completed for {}", logEscaped(serverId));
    return true;
}

void PackInstaller::cleanupOrphans(const models::PackManifest& manifest,
                                   const std::string& serverId,
                                   const std::set<std::string>& previousPackPaths) {
    const fs::path instanceDir = Paths::instanceDir(serverId);
    const std::set<std::string> listedNow = packPaths(manifest);
    for (const fs::path& orphan : m_manifestManager.findOrphanFiles(manifest, instanceDir)) {
        // Whatever the game or the player created was never listed, so it stays.
        const std::string key = pathKey(orphan.lexically_relative(instanceDir));
        if (!previousPackPaths.contains(key) || listedNow.contains(key)) {
            continue;
        }
        std::error_code error;
        fs::remove(orphan, error);
        if (error) {
            spdlog::warn("Failed to remove orphan {}: {}", logEscaped(orphan.string()),
                         error.message());
        } else {
            spdlog::debug("Removed orphan: {}", logEscaped(orphan.string()));
        }
    }
}

std::set<std::string> PackInstaller::readPreviousPackPaths() {
    const auto previous = m_manifestManager.loadLocalManifest(m_serverId);
    return previous ? packPaths(*previous) : std::set<std::string>{};
}

bool PackInstaller::saveManifestAndCleanUp(const std::set<std::string>& previousPackPaths) {
    // Without the new local manifest the launch would read the previous version's settings. The
    // files stay: the next install finds them up to date, and the stale ones still stale.
    if (!m_manifestManager.saveLocalManifest(m_manifest, m_serverId)) {
        failInstall(m_serverId, QStringLiteral("Failed to save local manifest"));
        return false;
    }
    cleanupOrphans(m_manifest, m_serverId, previousPackPaths);
    return true;
}

void PackInstaller::failInstall(const std::string& serverId, const QString& error) {
    m_installing = false;
    Q_EMIT installFailed(QString::fromStdString(serverId), error);
}

} // namespace qel::core
