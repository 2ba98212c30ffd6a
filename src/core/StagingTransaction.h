#pragma once

#include "core/FileDiff.h"
#include "models/PackFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace qel::core {

// One install's way from the staging folder into the instance folder: stage (keep the verified
// copies an earlier attempt left, clear the rest), back up what each listed file replaces, move
// the listed files in, and roll back from the backup when a move fails. Never follows a link of
// the staging folder out of it.
class StagingTransaction {
public:
    // What a staged copy was when its digest was checked; any change since makes it unchecked.
    struct CheckedCopy {
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        std::intmax_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const CheckedCopy&) const = default;
    };

    StagingTransaction() = default;
    // The folders of instance serverId; throws std::invalid_argument when the directory layout
    // refuses serverId as an instance id.
    explicit StagingTransaction(const std::string& serverId);

    // The spelling under which a pack path is kept, moved and compared.
    static std::string pathKey(const std::filesystem::path& relative);

    const std::filesystem::path& instanceDir() const { return m_instanceDir; }
    const std::filesystem::path& stagingDir() const { return m_stagingDir; }

    // Keeps the verified copies an earlier attempt left of the files that diffs marks for
    // update, clears the rest and lists those files for the apply; an error when the staging
    // folder is no real one afterwards.
    std::error_code stage(const std::vector<FileDiff>& diffs);
    bool isKept(const models::PackFile& file) const;
    std::size_t keptCount() const { return m_keptCopies.size(); }
    // A kept copy of file that changed since its check is kept no longer and its place cleared
    // for a fresh download; true when that happened.
    bool dropIfChanged(const models::PackFile& file);
    // Removes the staging folder with everything in it.
    void discardStaged();

    // Moves the listed files into place, backing up what they replace; false, with its line
    // logged, at the first that cannot move.
    bool applyStaging();
    // False when something could not be put back; it then stays in the backup folder.
    bool rollback();

private:
    std::string m_serverId;
    std::filesystem::path m_instanceDir;
    std::filesystem::path m_stagingDir;
    std::filesystem::path m_backupDir;
    // The listed files that the apply moves, relative to the staging folder and in the apply's
    // order, and those of them an earlier attempt left checked.
    std::vector<std::filesystem::path> m_pendingPaths;
    std::map<std::string, CheckedCopy> m_keptCopies;
};

} // namespace qel::core
