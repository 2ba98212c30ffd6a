#pragma once

#include "app/GameLauncher.h"
#include "core/AuthClient.h"
#include "core/JavaManager.h"
#include "core/LaunchService.h"
#include "core/PackInstaller.h"
#include "core/ServerListClient.h"
#include "models/ServerInfo.h"
#include "models/UserProfile.h"
#include "network/DownloadProgress.h"
#include "platform/FileLock.h"
#include "ui/MainWindow.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Only pointers to it appear here, so a declaration is enough.
class QTimer;

namespace qel::ui {
class SettingsDialog;
}

namespace qel::app {

// The one object that drives the launcher: owns the services and the window, wires the screens'
// requests and the services' results to its slots and decides which screen shows.
class App : public QObject {
    Q_OBJECT

public:
    explicit App(QObject* parent = nullptr);
    ~App() override;

    // Connects, runs the start-up checks and shows the first screen; called once.
    void init();

private Q_SLOTS:
    void onLoginRequested(const QString& email, const QString& password);
    void onLoginSucceeded(const qel::models::UserProfile& profile);
    void onLoginFailed(const QString& error);
    void onLogout();
    void onSessionExpired();
    void onRateLimited(int retryAfterSeconds);
    void onServersLoaded(const std::vector<qel::models::ServerInfo>& servers);
    void onServersFetchFailed(const QString& error);
    void onPlayRequested(const QString& serverId);
    void onInstallProgress(const qel::network::DownloadProgress& progress);
    void onInstallCompleted(const QString& serverId);
    void onInstallFailed(const QString& serverId, const QString& error);
    void onProcessStarted();
    void onProcessFinished(int exitCode, const QString& error);
    void onSettingsRequested();
    void onDownloadCancelled();
    void onDownloadBack();
    void onConnectionRetry();
    void onConnectionClose();
    void refreshServers();

private:
    void connectSignals();
    // False means the launcher must not start.
    bool checkVersionGate();
    bool performHealthCheck();
    void startConnectionRetry();
    void continueAfterConnection();
    // Null for an unknown id; the pointer is valid until the list is next replaced.
    const models::ServerInfo* findServer(const std::string& serverId) const;
    void showServerList();
    void checkLauncherUpdate();

    void scheduleAccessStep(const std::string& serverId, std::function<bool()> install);
    bool installUnderLock(const std::string& serverId, const std::function<bool()>& install);
    bool accessAllowed(const std::string& serverId);
    void refreshTokenWhileInGame();
    void repairFromSettings(ui::SettingsDialog* dialog);

    std::unique_ptr<ui::MainWindow> m_window;
    // The lock of the instance this launcher installs into or plays in, so that no other
    // launcher on the same data folder does so at the same time. Released after the services,
    // whose end stops a game that still runs.
    std::optional<platform::FileLock> m_instanceLock;
    core::AuthClient m_auth;
    core::ServerListClient m_serverListClient;
    core::PackInstaller m_packInstaller;
    core::JavaManager m_javaManager;
    core::LaunchService m_launchService;
    GameLauncher m_gameLauncher{m_auth, m_javaManager, m_launchService};
    std::vector<models::ServerInfo> m_servers;
    std::string m_currentServerId;
    QTimer* m_gameRefreshTimer = nullptr;
    // Counts the access steps scheduled and withdrawn; a step runs only while it is the latest.
    unsigned m_accessSteps = 0;
};

} // namespace qel::app
