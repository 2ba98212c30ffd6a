#include "core/StagingTransaction.h"

#include "core/FileVerifier.h"
#include "core/LogEscape.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::core {

namespace fs = std::filesystem;
using CheckedCopy = StagingTransaction::CheckedCopy;
using platform::Paths;

namespace {

struct FileList {
    std::vector<fs::path> files; // relative to the walked folder, sorted
    std::error_code error;       // set when the walk stopped early
};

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

// Everything below root but folders, a link counting as itself and never entered; a missing
// root is an empty list.
FileList listAllButFolders(const fs::path& root) {
    FileList list;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code typeError;
        const bool folder = fs::is_directory(it->symlink_status(typeError));
        if (typeError && typeError != std::errc::no_such_file_or_directory) {
            list.error = typeError;
            break;
        }
        if (!folder) {
            list.files.push_back(it->path().lexically_relative(root));
        }
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        list.error = error;
    }
    std::sort(list.files.begin(), list.files.end(), inElementOrder);
    return list;
}

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// A staged copy is the regular file at `relative` reached through real folders of the staging
// folder, the staging folder itself included: a link anywhere on the way leads out of it.
std::error_code inspectStaged(const fs::path& stagingDir, const fs::path& relative,
                              struct stat& info) {
    fs::path path = stagingDir;
    if (::lstat(path.c_str(), &info) != 0) {
        return lastError();
    }
    for (const fs::path& part : relative) {
        if (S_ISLNK(info.st_mode)) {
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
        if (!S_ISDIR(info.st_mode)) {
            return std::make_error_code(std::errc::not_a_directory);
        }
        path /= part;
        if (::lstat(path.c_str(), &info) != 0) {
            return lastError();
        }
    }
    if (S_ISLNK(info.st_mode)) {
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    if (S_ISDIR(info.st_mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    return S_ISREG(info.st_mode) ? std::error_code()
                                 : std::make_error_code(std::errc::invalid_argument);
}

CheckedCopy identityOf(const struct stat& info) {
    return {static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
            static_cast<std::intmax_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<CheckedCopy> stagedIdentity(const fs::path& stagingDir, const fs::path& relative) {
    struct stat info {};
    if (inspectStaged(stagingDir, relative, info)) {
        return std::nullopt;
    }
    return identityOf(info);
}

// A staged copy that an earlier attempt downloaded and that still passes the digest check, with
// what it was while it was checked.
std::optional<CheckedCopy> checkStagedCopy(const models::PackFile& file,
                                           const fs::path& stagingDir) {
    const fs::path relative = StagingTransaction::pathKey(file.path);
    const std::optional<CheckedCopy> before = stagedIdentity(stagingDir, relative);
    if (file.sha256.empty() || !before || std::cmp_not_equal(before->size, file.size) ||
        FileVerifier::hashFile(stagingDir / relative).digest != file.sha256) {
        return std::nullopt;
    }
    // Changed while it was being hashed: what was hashed is not what stands there.
    return stagedIdentity(stagingDir, relative) == before ? before : std::nullopt;
}

// Removes whatever stands at `relative` below the staging folder without following a link: the
// first step that is no real folder goes as itself, so nothing outside the folder is touched.
void clearStagedPath(const fs::path& stagingDir, const fs::path& relative) {
    fs::path path = stagingDir;
    std::error_code ignored;
    for (const fs::path& part : relative) {
        path /= part;
        if (!fs::is_directory(fs::symlink_status(path, ignored))) {
            break;
        }
    }
    fs::remove_all(path, ignored);
}

// A staging folder that is no real folder (a link, say) goes as itself and is made afresh. A
// folder that cannot be made shows up as failed downloads; anything else standing there is an
// error, as downloads into it could land wherever a link there leads.
std::error_code makeRealFolder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
        ::unlink(folder.c_str()) != 0) {
        return lastError();
    }
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

// Keeps in the staging folder only the verified copies of files still to be installed, so that
// the next attempt after a failed one fetches only what is missing, and nothing stale is ever
// applied. Answers the kept copies by path; the folder is a real one afterwards unless `error`
// says why not.
std::map<std::string, CheckedCopy> keepVerifiedStaging(const std::vector<FileDiff>& diffs,
                                                       const fs::path& stagingDir,
                                                       std::error_code& error) {
    std::map<std::string, CheckedCopy> kept;
    error = makeRealFolder(stagingDir);
    if (error) {
        return kept;
    }
    for (const FileDiff& diff : diffs) {
        if (!diff.needsUpdate) {
            continue;
        }
        if (const auto copy = checkStagedCopy(diff.file, stagingDir)) {
            kept.emplace(StagingTransaction::pathKey(diff.file.path), *copy);
        }
    }
    std::error_code ignored;
    const FileList staged = listAllButFolders(stagingDir);
    if (staged.error) {
        kept.clear();
        fs::remove_all(stagingDir, ignored);
    }
    for (const fs::path& relative : staged.files) {
        if (!kept.contains(StagingTransaction::pathKey(relative))) {
            fs::remove(stagingDir / relative, ignored);
        }
    }
    // A folder left where a file is to be downloaded would fail its download.
    for (const FileDiff& diff : diffs) {
        if (diff.needsUpdate && !kept.contains(StagingTransaction::pathKey(diff.file.path))) {
            clearStagedPath(stagingDir, StagingTransaction::pathKey(diff.file.path));
        }
    }
    error = makeRealFolder(stagingDir);
    return kept;
}

// The files an install moves into place, relative to the staging folder, in the apply's order.
std::vector<fs::path> pendingPaths(const std::vector<FileDiff>& diffs) {
    std::vector<fs::path> paths;
    for (const FileDiff& diff : diffs) {
        if (diff.needsUpdate) {
            paths.emplace_back(StagingTransaction::pathKey(diff.file.path));
        }
    }
    std::sort(paths.begin(), paths.end(), inElementOrder);
    return paths;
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

bool isWithin(const fs::path& relative, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), relative.begin(), relative.end()).first ==
           folder.end();
}

using PathIterator = std::vector<fs::path>::const_iterator;

// True when the staged folder holds the pending files below it, [first, last), as regular files
// and nothing else but the folders on their way: a whole move then brings only listed files.
bool holdsExactly(const fs::path& stagingDir, const fs::path& folder, PathIterator first,
                  PathIterator last) {
    const std::set<fs::path> files(first, last);
    std::set<fs::path> ways;
    for (const fs::path& file : files) {
        for (fs::path way = file.parent_path(); way != folder; way = way.parent_path()) {
            ways.insert(way);
        }
    }
    struct stat info {};
    if (::lstat((stagingDir / folder).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    std::size_t found = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(stagingDir / folder, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(stagingDir);
        const fs::file_status status = it->symlink_status(error);
        if (fs::is_directory(status) ? !ways.contains(relative)
                                     : !fs::is_regular_file(status) || !files.contains(relative)) {
            return false;
        }
        found += fs::is_regular_file(status) ? 1 : 0;
    }
    return !error && found == files.size();
}

// Moves the outermost folder above *first whose target does not exist yet into place in one
// rename, when it holds exactly the pending files below it; returns that folder. The pending
// files below a folder are next to each other from the first one met, so [first, last) holds
// them. Nothing stands at the target, so nothing is backed up, and a folder that cannot move is
// left to the file by file moves, which meet whatever stopped it.
std::optional<fs::path> moveFreshFolder(PathIterator first, PathIterator last,
                                        const fs::path& instanceDir, const fs::path& stagingDir,
                                        const KnownFolders& known, std::set<fs::path>& tried) {
    fs::path folder;
    for (const fs::path& part : first->parent_path()) {
        folder /= part;
        const fs::path target = instanceDir / folder;
        if (known.contains(target.native()) || !tried.insert(folder).second) {
            continue;
        }
        const PathIterator below = std::find_if_not(
            first, last, [&](const fs::path& file) { return isWithin(file, folder); });
        if (holdsExactly(stagingDir, folder, first, below) &&
            ::renameat2(AT_FDCWD, (stagingDir / folder).c_str(), AT_FDCWD, target.c_str(),
                        RENAME_NOREPLACE) == 0) {
            return folder;
        }
    }
    return std::nullopt;
}

bool applyStagedFile(const fs::path& relative, const fs::path& instanceDir,
                     const fs::path& stagingDir, const fs::path& backupDir, KnownFolders& known) {
    struct stat staged {};
    if (const std::error_code error = inspectStaged(stagingDir, relative, staged)) {
        spdlog::error("Failed to move staged file {}: {}", logEscaped(relative.string()),
                      error.message());
        return false;
    }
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

StagingTransaction::StagingTransaction(const std::string& serverId)
    : m_serverId(serverId)
    , m_instanceDir(Paths::instanceDir(serverId))
    , m_stagingDir(Paths::instanceStagingDir(serverId))
    , m_backupDir(Paths::instanceBackupDir(serverId)) {}

std::string StagingTransaction::pathKey(const fs::path& relative) {
    return relative.lexically_normal().generic_string();
}

std::error_code StagingTransaction::stage(const std::vector<FileDiff>& diffs) {
    std::error_code error;
    m_keptCopies = keepVerifiedStaging(diffs, m_stagingDir, error);
    m_pendingPaths = pendingPaths(diffs);
    return error;
}

bool StagingTransaction::isKept(const models::PackFile& file) const {
    return m_keptCopies.contains(pathKey(file.path));
}

bool StagingTransaction::dropIfChanged(const models::PackFile& file) {
    const std::string key = pathKey(file.path);
    const auto kept = m_keptCopies.find(key);
    if (kept == m_keptCopies.end() || stagedIdentity(m_stagingDir, key) == kept->second) {
        return false;
    }
    m_keptCopies.erase(kept);
    clearStagedPath(m_stagingDir, key);
    return true;
}

void StagingTransaction::discardStaged() {
    std::error_code ignored;
    fs::remove_all(m_stagingDir, ignored);
}

bool StagingTransaction::applyStaging() {
    // Failures here show up as failed backups.
    std::error_code ignored;
    fs::remove_all(m_backupDir, ignored);
    fs::create_directories(m_backupDir, ignored);

    // Only the listed files move; whatever else stands in the staging folder goes with it.
    const std::vector<fs::path>& pending = m_pendingPaths;
    KnownFolders known;
    std::set<fs::path> tried;
    for (auto it = pending.begin(); it != pending.end();) {
        if (const auto folder =
                moveFreshFolder(it, pending.end(), m_instanceDir, m_stagingDir, known, tried)) {
            it = std::find_if_not(it, pending.end(),
                                  [&](const fs::path& file) { return isWithin(file, *folder); });
            continue;
        }
        if (!applyStagedFile(*it, m_instanceDir, m_stagingDir, m_backupDir, known)) {
            return false;
        }
        ++it;
    }
    fs::remove_all(m_stagingDir, ignored);
    spdlog::info("Staging applied for {}", logEscaped(m_serverId));
    return true;
}

bool StagingTransaction::rollback() {
    std::error_code existsError;
    if (!fs::exists(m_backupDir, existsError)) {
        spdlog::warn("No backup to rollback for {}", logEscaped(m_serverId));
        return true;
    }
    const FileList backedUp = listAllButFolders(m_backupDir);
    bool restoredAll = !backedUp.error;
    KnownFolders known;
    // Backwards through the apply's order, so that when two pack paths reach one file (through a
    // link of the player's) the oldest version is put back last.
    for (auto it = backedUp.files.rbegin(); it != backedUp.files.rend(); ++it) {
        const fs::path& relative = *it;
        if (const std::error_code error =
                moveInto(m_backupDir / relative, m_instanceDir / relative, known)) {
            spdlog::error("Rollback failed for {}: {}", logEscaped(relative.string()),
                          error.message());
            restoredAll = false;
        }
    }
    if (backedUp.error) {
        spdlog::error("Rollback failed for {}: {}", logEscaped(m_backupDir.string()),
                      backedUp.error.message());
    }
    if (!restoredAll) {
        // What could not be put back is the only copy left; the player may still recover it.
        spdlog::error("Rollback incomplete for {}: unrestored files stay in {}",
                      logEscaped(m_serverId), logEscaped(m_backupDir.string()));
        return false;
    }
    std::error_code ignored;
    fs::remove_all(m_backupDir, ignored);
    spdlog::info("Rollback completed for {}", logEscaped(m_serverId));
    return true;
}

} // namespace qel::core
