#pragma once

#include "core/ManifestManager.h"
#include "core/StagingTransaction.h"
#include "models/PackManifest.h"
#include "models/ServerInfo.h"
#include "network/DownloadManager.h"
#include "network/DownloadProgress.h"

#include <QObject>
#include <QString>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qel::core {

// Brings a server's pack up to date in its instance folder: downloads what differs into the
// staging folder and moves it into place only when every file arrived, backing up what it
// replaces. Every accepted install ends in one installCompleted or installFailed, unless
// cancel ends it first.
class PackInstaller : public QObject {
    Q_OBJECT

public:
    explicit PackInstaller(QObject* parent = nullptr);

    // Both return false, emitting nothing, when refused because an install is running.
    bool install(const models::ServerInfo& server, const std::string& token);
    bool repair(const std::string& serverId, const std::string& token);
    // Where each pack file gets its token as it starts; without one, every file carries the
    // token that install was given.
    void setTokenSource(network::DownloadManager::TokenSource source) {
        m_tokenSource = std::move(source);
    }
    void cancel() {
        m_downloadManager.cancel();
        m_installing = false;
    }

Q_SIGNALS:
    void progressUpdated(const qel::network::DownloadProgress& progress);
    void installCompleted(const QString& serverId);
    void installFailed(const QString& serverId, const QString& error);

private Q_SLOTS:
    void onDownloadsCompleted(bool allSucceeded);

private:
    // Removes the files that previousPackPaths lists and the manifest no longer does.
    void cleanupOrphans(const models::PackManifest& manifest, const std::string& serverId,
                        const std::set<std::string>& previousPackPaths);

    // The paths of the local manifest of m_serverId, the files the last install placed.
    std::set<std::string> readPreviousPackPaths();
    // On a failed save the install ends with installFailed and false.
    bool saveManifestAndCleanUp(const std::set<std::string>& previousPackPaths);
    void startDownloads(std::vector<network::DownloadTask> tasks);
    // Starts a batch for the kept copies that changed since their check; false when none did.
    bool refetchChangedCopies();
    // Applies the staging folder and ends the install with its signal.
    void finishInstall();
    void failInstall(const std::string& serverId, const QString& error);

    ManifestManager m_manifestManager;
    network::DownloadManager m_downloadManager;
    models::PackManifest m_manifest;
    std::string m_serverId;
    bool m_installing = false;
    // The staging folder of the running install: what it keeps, moves in and rolls back.
    StagingTransaction m_staging;
    // The entry of the last accepted install, whose manifest URL a repair of that server uses.
    std::optional<models::ServerInfo> m_lastServer;
    network::DownloadManager::TokenSource m_tokenSource;
};

} // namespace qel::core
