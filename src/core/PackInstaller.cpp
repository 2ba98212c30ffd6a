#include "core/PackInstaller.h"

#include "config/Config.h"
#include "core/LogEscape.h"
#include "platform/Paths.h"

#include <QByteArray>
#include <filesystem>
#include <optional>
#include <set>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>
#include <system_error>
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

std::set<std::string> packPaths(const models::PackManifest& manifest) {
    std::set<std::string> paths;
    for (const models::PackFile& file : manifest.files) {
        paths.insert(StagingTransaction::pathKey(file.path));
    }
    return paths;
}

network::DownloadTask downloadTask(const models::PackManifest& manifest,
                                   const models::PackFile& file, const fs::path& stagingDir) {
    return {manifest.baseUrl + encodePath(file.path),
            (stagingDir / file.path).string(),
            file.sha256,
            file.size,
            {}};
}

std::vector<network::DownloadTask> downloadTasks(const models::PackManifest& manifest,
                                                 const std::vector<FileDiff>& diffs,
                                                 const StagingTransaction& staging) {
    std::vector<network::DownloadTask> tasks;
    for (const FileDiff& diff : diffs) {
        if (diff.needsUpdate && !staging.isKept(diff.file)) {
            tasks.push_back(downloadTask(manifest, diff.file, staging.stagingDir()));
        }
    }
    return tasks;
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

    try {
        m_staging = StagingTransaction(server.id);
    } catch (const std::invalid_argument& error) {
        spdlog::error("Cannot install server {}: {}", logEscaped(server.id), error.what());
        failInstall(server.id, QStringLiteral("Invalid server id"));
        return true;
    }
    const fs::path& instanceDir = m_staging.instanceDir();
    // Failures here surface as failed downloads.
    std::error_code ignored;
    fs::create_directories(instanceDir, ignored);

    const std::vector<FileDiff> diffs = m_manifestManager.diffManifest(m_manifest, instanceDir);
    if (const std::error_code stagingError = m_staging.stage(diffs)) {
        spdlog::error("Cannot prepare staging folder {}: {}",
                      logEscaped(m_staging.stagingDir().string()), stagingError.message());
        failInstall(server.id, QStringLiteral("Download failed for some files"));
        return true;
    }
    std::vector<network::DownloadTask> tasks = downloadTasks(m_manifest, diffs, m_staging);
    if (tasks.empty() && m_staging.keptCount() == 0) {
        spdlog::info("All files up to date for {}", logEscaped(server.id));
        if (saveManifestAndCleanUp(readPreviousPackPaths())) {
            m_installing = false;
            Q_EMIT installCompleted(QString::fromStdString(server.id));
        }
        return true;
    }
    if (m_staging.keptCount() > 0) {
        spdlog::info("Reusing {} verified staged files for {}", m_staging.keptCount(),
                     logEscaped(server.id));
    }
    // Also when everything is kept: a kept copy that changes before the apply is fetched again.
    m_downloadManager.setMaxConcurrent(config::Config::instance().maxConcurrentDownloads);
    if (m_tokenSource) {
        m_downloadManager.setTokenSource(m_tokenSource);
    } else {
        m_downloadManager.setBearerToken(token);
    }
    if (tasks.empty()) {
        finishInstall();
    } else {
        startDownloads(std::move(tasks));
    }
    return true;
}

void PackInstaller::startDownloads(std::vector<network::DownloadTask> tasks) {
    spdlog::info("Need to download {} files for {}", tasks.size(), logEscaped(m_serverId));
    m_downloadManager.enqueue(std::move(tasks));
    m_downloadManager.start();
}

bool PackInstaller::refetchChangedCopies() {
    std::vector<network::DownloadTask> tasks;
    for (const models::PackFile& file : m_manifest.files) {
        if (m_staging.dropIfChanged(file)) {
            tasks.push_back(downloadTask(m_manifest, file, m_staging.stagingDir()));
        }
    }
    if (tasks.empty()) {
        return false;
    }
    startDownloads(std::move(tasks));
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
        // attempt, which checks them again before it reuses them, unless the disk is full.
        spdlog::error("Some downloads failed for {}", logEscaped(m_serverId));
        if (m_downloadManager.ranOutOfSpace()) {
            // Kept on a full disk, they would keep it full after the launcher has gone.
            m_staging.discardStaged();
        }
        failInstall(m_serverId, QStringLiteral("Download failed for some files"));
        return;
    }
    finishInstall();
}

void PackInstaller::finishInstall() {
    if (refetchChangedCopies()) {
        return;
    }
    // Read before anything is moved: it names what the launcher installed last time.
    const std::set<std::string> previousPackPaths = readPreviousPackPaths();
    if (!m_staging.applyStaging()) {
        failInstall(m_serverId,
                    m_staging.rollback()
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

void PackInstaller::cleanupOrphans(const models::PackManifest& manifest,
                                   const std::string& serverId,
                                   const std::set<std::string>& previousPackPaths) {
    const fs::path instanceDir = Paths::instanceDir(serverId);
    const std::set<std::string> listedNow = packPaths(manifest);
    for (const fs::path& orphan : m_manifestManager.findOrphanFiles(manifest, instanceDir)) {
        // Whatever the game or the player created was never listed, so it stays.
        const std::string key = StagingTransaction::pathKey(orphan.lexically_relative(instanceDir));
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
