#include "app/App.h"

#include "config/Config.h"
#include "network/HttpClient.h"
#include "platform/LogEscape.h"
#include "platform/Paths.h"
#include "ui/ConnectionScreen.h"
#include "ui/DisplayText.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/PlainMessageBox.h"
#include "ui/ServerListScreen.h"
#include "ui/SettingsDialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <spdlog/spdlog.h>
#include <system_error>
#include <utility>

namespace qel::app {

namespace {

using config::Config;
using platform::Paths;
using ui::MainWindow;

constexpr const char* kWebSite = "https://didoraruruz.example";
constexpr int kCheckTimeoutSeconds = 5;
constexpr int kRetryIntervalMs = 5000;
constexpr int kAccessStepDelayMs = 50;
constexpr int kGameRefreshIntervalMs = 600000;
constexpr int kStatusUnavailable = 503;
constexpr int kStatusNotFound = 404;

bool tokenDueForRefresh(const core::AuthClient& auth) {
    return auth.isLoggedIn() && auth.isExpiring();
}

// The "required_version" of the launcher check; no value when the launcher may start anyway.
std::optional<std::string> requiredVersionIn(const std::string& body) {
    // A missing key yields an empty string, which the gate lets pass. A body that does not parse,
    // or a key holding something other than a string, throws and ends as no value.
    try {
        const nlohmann::json answer = nlohmann::json::parse(body);
        if (!answer.is_object()) {
            return std::nullopt;
        }
        return answer.value("required_version", std::string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The parts of the release answer that the update notice needs. A missing field becomes an empty
// string, and an empty version is later dropped as unparsable.
struct LatestRelease {
    std::string version;
    std::string downloadUrl; // read for its type only
    std::string releaseNotes;
};

std::optional<LatestRelease> latestReleaseIn(const std::string& body) {
    try {
        const nlohmann::json answer = nlohmann::json::parse(body);
        if (!answer.is_object()) {
            return std::nullopt;
        }
        // value() throws when a key is present with the wrong type, null included. One such field,
        // download_url among them, therefore discards the whole answer and no notice is shown.
        return LatestRelease{answer.value("version", std::string()),
                             answer.value("download_url", std::string()),
                             answer.value("release_notes", std::string())};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void showUpdateRequiredBox(const std::string& current, const std::string& required) {
    ui::PlainMessageBox box(QMessageBox::Warning, QStringLiteral("Требуется обновление"),
                            QStringLiteral("Ваша версия лаунчера (%1) устарела.\n"
                                           "\n"
                                           "Требуется версия: %2\n"
                                           "\n"
                                           "Скачайте новую версию на сайте:\n"
                                           "%3")
                                .arg(QString::fromStdString(current), ui::displayText(required),
                                     QString::fromUtf8(kWebSite)));
    QPushButton* toSite = box.addButton(QStringLiteral("Перейти на сайт"), QMessageBox::ActionRole);
    box.addButton(QStringLiteral("Закрыть"), QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == toSite) {
        QDesktopServices::openUrl(QUrl(QString::fromUtf8(kWebSite)));
    }
}

// Only a version that starts with a number is one; Qt's parser would also skip a leading blank
// or "+".
QVersionNumber versionNumberOf(const std::string& text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return {};
    }
    return QVersionNumber::fromString(QString::fromStdString(text));
}

// No value when another launcher, or another install of this one, holds the instance.
std::optional<platform::FileLock> lockInstance(const std::string& serverId) {
    const std::filesystem::path path = Paths::instanceLockPath(serverId);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::optional<platform::FileLock> lock = platform::FileLock::tryTake(path, error);
    if (lock) {
        return lock;
    }
    if (platform::FileLock::isBusy(error)) {
        spdlog::warn("Instance {} is in use by another install or game",
                     platform::logEscaped(serverId));
    } else {
        spdlog::error("Cannot lock instance {}: {}", platform::logEscaped(serverId),
                      error.message());
    }
    return std::nullopt;
}

void openDataDir() {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(Paths::dataDir().string())));
}

} // namespace

App::App(QObject* parent)
    : QObject(parent) {
    // Built last, after the services.
    m_window = std::make_unique<MainWindow>();
}

App::~App() = default;

void App::init() {
    spdlog::info("App initializing");
    connectSignals();
    // Each pack file asks as it starts, so that a long install never runs out of token.
    m_packInstaller.setTokenSource([this] { return m_auth.accessToken(); });
    if (!checkVersionGate()) {
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        return;
    }
    if (!performHealthCheck()) {
        startConnectionRetry();
    } else if (m_auth.tryRestoreSession()) {
        spdlog::info("Session restored, going to server list");
        showServerList();
    } else {
        m_window->showScreen(MainWindow::Login);
    }
    m_window->show();
}

void App::connectSignals() {
    ui::LoginScreen* login = m_window->loginScreen();
    ui::ServerListScreen* list = m_window->serverListScreen();
    ui::DownloadScreen* download = m_window->downloadScreen();
    ui::ConnectionScreen* connection = m_window->connectionScreen();
    connect(login, &ui::LoginScreen::loginRequested, this, &App::onLoginRequested);
    connect(list, &ui::ServerListScreen::playRequested, this, &App::onPlayRequested);
    connect(list, &ui::ServerListScreen::settingsRequested, this, &App::onSettingsRequested);
    connect(list, &ui::ServerListScreen::logoutRequested, this, &App::onLogout);
    connect(list, &ui::ServerListScreen::refreshRequested, this, &App::refreshServers);
    connect(download, &ui::DownloadScreen::cancelRequested, this, &App::onDownloadCancelled);
    connect(download, &ui::DownloadScreen::backRequested, this, &App::onDownloadBack);
    connect(connection, &ui::ConnectionScreen::retryRequested, this, &App::onConnectionRetry);
    connect(connection, &ui::ConnectionScreen::closeRequested, this, &App::onConnectionClose);
    connect(&m_auth, &core::AuthClient::loginSucceeded, this, &App::onLoginSucceeded);
    connect(&m_auth, &core::AuthClient::loginFailed, this, &App::onLoginFailed);
    connect(&m_auth, &core::AuthClient::sessionExpired, this, &App::onSessionExpired);
    connect(&m_auth, &core::AuthClient::rateLimited, this, &App::onRateLimited);
    connect(&m_serverListClient, &core::ServerListClient::serversLoaded, this,
            &App::onServersLoaded);
    connect(&m_serverListClient, &core::ServerListClient::fetchFailed, this,
            &App::onServersFetchFailed);
    connect(&m_packInstaller, &core::PackInstaller::progressUpdated, this, &App::onInstallProgress);
    connect(&m_packInstaller, &core::PackInstaller::installCompleted, this,
            &App::onInstallCompleted);
    connect(&m_packInstaller, &core::PackInstaller::installFailed, this, &App::onInstallFailed);
    connect(&m_launchService, &core::LaunchService::processStarted, this, &App::onProcessStarted);
    connect(&m_launchService, &core::LaunchService::processFinished, this, &App::onProcessFinished);
}

// --- start-up checks and reconnection ---------------------------------------------------------

bool App::checkVersionGate() {
    network::HttpClient http;
    http.setRequestTimeout(kCheckTimeoutSeconds);
    const network::HttpResponse response =
        http.get(Config::instance().endpointUrl(&config::Endpoints::launcherCheck));
    if (!response.succeeded()) {
        return true;
    }
    const std::optional<std::string> required = requiredVersionIn(response.body);
    const std::string& current = Config::instance().launcherVersion;
    // A text comparison on purpose: any other spelling stops the launcher.
    if (!required || required->empty() || *required == current) {
        return true;
    }
    spdlog::warn("Version mismatch: current={} required={}", current,
                 platform::logEscaped(*required));
    showUpdateRequiredBox(current, *required);
    return false;
}

bool App::performHealthCheck() {
    network::HttpClient http;
    http.setRequestTimeout(kCheckTimeoutSeconds);
    const network::HttpResponse response =
        http.get(Config::instance().endpointUrl(&config::Endpoints::health));
    // Any answer but 503 means the service is there, errors included.
    if (response.statusCode == 0 || response.statusCode == kStatusUnavailable) {
        spdlog::error("Health check failed: status={} error={}", response.statusCode,
                      response.error);
        return false;
    }
    return true;
}

void App::startConnectionRetry() {
    m_window->showScreen(MainWindow::Connection);
    m_window->connectionScreen()->startRetrying(kRetryIntervalMs);
}

// A failed check changes nothing here, so the screen goes on asking. On success the retrying is
// stopped before moving on, otherwise a later tick would run the check again and switch screens
// under the user.
void App::onConnectionRetry() {
    spdlog::info("Retrying server connection...");
    if (performHealthCheck()) {
        m_window->connectionScreen()->stopRetrying();
        continueAfterConnection();
    }
}

// Makes the same choice between list and login as init, but for a window that is already visible.
void App::continueAfterConnection() {
    if (m_auth.tryRestoreSession()) {
        spdlog::info("Session restored after reconnect");
        showServerList();
    } else {
        m_window->showScreen(MainWindow::Login);
    }
}

void App::onConnectionClose() {
    m_window->connectionScreen()->stopRetrying();
    QCoreApplication::quit();
}

// The pointer leads into m_servers and dangles once onServersLoaded replaces the vector. Callers
// that need the entry beyond the next step copy it. An unknown id gives null.
const models::ServerInfo* App::findServer(const std::string& serverId) const {
    const auto found =
        std::find_if(m_servers.begin(), m_servers.end(),
                     [&](const models::ServerInfo& server) { return server.id == serverId; });
    return found == m_servers.end() ? nullptr : &*found;
}

// --- sign-in, session, server list and update notice ------------------------------------------

void App::onLoginRequested(const QString& email, const QString& password) {
    ui::LoginScreen* login = m_window->loginScreen();
    // The line goes first, so that the busy form painted before the request shows no old error.
    login->setError(QString());
    login->setLoading(true);
    m_auth.login(email.toStdString(), password.toStdString());
}

void App::onLoginSucceeded(const models::UserProfile& profile) {
    m_window->loginScreen()->setLoading(false);
    m_window->loginScreen()->clearPassword();
    spdlog::info("Login succeeded: {}", platform::logEscaped(profile.displayName));
    showServerList();
}

void App::onLoginFailed(const QString& error) {
    ui::LoginScreen* login = m_window->loginScreen();
    login->setLoading(false);
    login->setError(ui::displayText(error));
}

void App::onRateLimited(int retryAfterSeconds) {
    ui::LoginScreen* login = m_window->loginScreen();
    login->setLoading(false);
    // The loading state is cleared first, then the form is held for the number of seconds that
    // came with the signal.
    login->lockFor(retryAfterSeconds);
}

void App::onSessionExpired() {
    spdlog::warn("Session expired, redirecting to login");
    m_window->showScreen(MainWindow::Login);
}

void App::onLogout() {
    m_auth.logout();
    m_window->loginScreen()->clearPassword();
    m_window->showScreen(MainWindow::Login);
}

void App::showServerList() {
    m_window->showScreen(MainWindow::ServerList);
    m_window->serverListScreen()->focusList();
    m_window->serverListScreen()->setUsername(ui::displayText(m_auth.profile().displayName));
    refreshServers();
    checkLauncherUpdate();
}

void App::refreshServers() {
    m_window->serverListScreen()->setStatus(QStringLiteral("Загрузка серверов..."));
    const std::string token = m_auth.accessToken();
    m_serverListClient.fetchServers(token);
}

void App::onServersLoaded(const std::vector<models::ServerInfo>& servers) {
    // Replaces the previous list as a whole, which ends the life of pointers handed out by
    // findServer.
    m_servers = servers;
    ui::ServerListScreen* list = m_window->serverListScreen();
    list->setServers(servers);
    list->setStatus(QStringLiteral("Доступно серверов: %1").arg(servers.size()));
}

// Only the status line changes. m_servers keeps the last list received, so its entries can still
// be looked up.
void App::onServersFetchFailed(const QString& error) {
    m_window->serverListScreen()->setStatus(QStringLiteral("Ошибка: ") + error);
}

void App::checkLauncherUpdate() {
    if (!Config::instance().checkLauncherUpdates) {
        return;
    }
    const std::string token = m_auth.accessToken();
    if (token.empty()) {
        return;
    }
    network::HttpClient http;
    http.setBearerToken(token);
    const network::HttpResponse response =
        http.get(Config::instance().endpointUrl(&config::Endpoints::launcherLatest));
    if (response.statusCode == kStatusNotFound || !response.succeeded()) {
        return;
    }
    const std::optional<LatestRelease> release = latestReleaseIn(response.body);
    if (!release) {
        return;
    }
    const std::string& current = Config::instance().launcherVersion;
    // Version numbers here, unlike the start-up gate: only a newer release is announced.
    const QVersionNumber received = versionNumberOf(release->version);
    if (received.isNull() || QVersionNumber::compare(received, versionNumberOf(current)) <= 0) {
        return;
    }
    spdlog::info("Launcher update available: {} -> {}", current,
                 platform::logEscaped(release->version));
    QString text = QStringLiteral("Доступна новая версия лаунчера (%1).\n"
                                  "Пожалуйста, скачайте её с сайта.")
                       .arg(ui::displayText(release->version));
    if (!release->releaseNotes.empty()) {
        text += QStringLiteral("\n\n") + ui::displayText(release->releaseNotes, ui::kNotesLimit);
    }
    ui::PlainMessageBox::showOk(m_window.get(), QMessageBox::Information,
                                QStringLiteral("Обновление доступно"), text);
}

// --- play road --------------------------------------------------------------------------------

void App::onPlayRequested(const QString& serverId) {
    m_currentServerId = serverId.toStdString();
    const models::ServerInfo* server = findServer(m_currentServerId);
    if (!server) {
        spdlog::error("Server {} not found", platform::logEscaped(m_currentServerId));
        return;
    }
    // A copy: the list may be replaced before the step runs.
    scheduleAccessStep(m_currentServerId, [this, entry = *server] {
        return m_packInstaller.install(entry, m_auth.accessToken());
    });
}

// The access check runs a moment later, so that the download screen is drawn first. A cancel or
// a newer request withdraws it; install is called once access is granted and the instance is
// locked, and returns false when the installer refuses because an install is running.
void App::scheduleAccessStep(const std::string& serverId, std::function<bool()> install) {
    ui::DownloadScreen* download = m_window->downloadScreen();
    download->reset();
    download->showSpinner(QStringLiteral("Проверка доступа..."));
    m_window->showScreen(MainWindow::Download);
    QTimer::singleShot(kAccessStepDelayMs, this,
                       [this, step = ++m_accessSteps, serverId, install = std::move(install)] {
                           if (step != m_accessSteps || !accessAllowed(serverId)) {
                               return;
                           }
                           ui::DownloadScreen* screen = m_window->downloadScreen();
                           screen->showSpinner(QStringLiteral("Проверка обновлений..."));
                           if (!installUnderLock(serverId, install)) {
                               screen->setFinished(false,
                                                   QStringLiteral("Установка не удалась: "
                                                                  "уже идёт другая установка"));
                           }
                       });
}

// The lock is kept until the install fails or is cancelled, or the game it leads to has ended.
// An id that names no instance needs none: the installer refuses it before writing anything.
bool App::installUnderLock(const std::string& serverId, const std::function<bool()>& install) {
    std::optional<platform::FileLock> lock;
    if (Paths::isValidInstanceId(serverId)) {
        lock = lockInstance(serverId);
        if (!lock) {
            return false;
        }
    }
    // Held before the call, since the install may end, and the game start, inside it. A refused
    // install leaves the lock of the one that runs.
    std::optional<platform::FileLock> running = std::exchange(m_instanceLock, std::move(lock));
    if (!install()) {
        m_instanceLock = std::move(running);
        return false;
    }
    return true;
}

bool App::accessAllowed(const std::string& serverId) {
    const core::AccessCheckResult access = m_auth.checkServerAccess(serverId);
    if (access.allowed) {
        return true;
    }
    if (!m_auth.isLoggedIn()) {
        // Nobody is signed in any more (the refresh the check needed failed): there is nothing
        // to refuse, only a sign-in to ask for.
        m_window->showScreen(MainWindow::Login);
        return false;
    }
    ui::PlainMessageBox::showOk(m_window.get(), QMessageBox::Warning,
                                QStringLiteral("Доступ запрещён"), ui::displayText(access.reason));
    showServerList();
    m_window->serverListScreen()->setStatus(QStringLiteral("Доступ запрещён"));
    return false;
}

void App::onInstallProgress(const network::DownloadProgress& progress) {
    ui::DownloadScreen* download = m_window->downloadScreen();
    download->updateProgress(progress);
    download->setStatus(QStringLiteral("Загрузка файлов..."));
}

void App::onInstallFailed(const QString& serverId, const QString& error) {
    spdlog::error("Install failed for {}: {}", platform::logEscaped(serverId.toStdString()),
                  platform::logEscaped(error.toStdString()));
    m_instanceLock.reset();
    m_window->downloadScreen()->setFinished(false,
                                            QStringLiteral("Установка не удалась: ") + error);
}

void App::onInstallCompleted(const QString& serverId) {
    const std::string id = serverId.toStdString();
    spdlog::info("Pack install completed for {}, launching...", platform::logEscaped(id));
    ui::DownloadScreen* download = m_window->downloadScreen();
    download->showSpinner(QStringLiteral("Запуск игры..."));
    if (const models::ServerInfo* found = findServer(id)) {
        // A copy: the steps may replace the list.
        if (!m_gameLauncher.launch(models::ServerInfo(*found), *download)) {
            m_instanceLock.reset();
        }
    }
}

void App::onProcessStarted() {
    m_window->hide();
    // Created at the first game and reused afterwards. Without this test each further game would
    // add another timer, and each of them would refresh the token.
    if (!m_gameRefreshTimer) {
        m_gameRefreshTimer = new QTimer(this);
        connect(m_gameRefreshTimer, &QTimer::timeout, this, &App::refreshTokenWhileInGame);
    }
    // Starting a timer that is already active restarts its interval, so the first tick comes ten
    // minutes after this game began.
    m_gameRefreshTimer->start(kGameRefreshIntervalMs);
}

void App::refreshTokenWhileInGame() {
    if (tokenDueForRefresh(m_auth)) {
        spdlog::info("Periodic token refresh while game is running");
        // The result is not used here: the next tick repeats the test, and onProcessFinished does
        // so once the game has ended.
        m_auth.refreshToken();
    }
}

void App::onProcessFinished(int exitCode, const QString& error) {
    m_instanceLock.reset();
    if (m_gameRefreshTimer) {
        m_gameRefreshTimer->stop();
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    if (!error.isEmpty()) {
        spdlog::warn("Minecraft exited with error: {}", error.toStdString());
    }
    if (tokenDueForRefresh(m_auth)) {
        spdlog::info("Access token expired during gameplay, refreshing...");
        if (!m_auth.refreshToken()) {
            spdlog::warn("Post-game token refresh failed");
            m_window->showScreen(MainWindow::Login);
            return;
        }
    }
    showServerList();
    // A game that could not run tells the player so, instead of only flashing the window.
    if (!error.isEmpty()) {
        m_window->serverListScreen()->setStatus(
            QStringLiteral("Игра завершилась аварийно (код %1)").arg(exitCode));
    } else if (exitCode != 0) {
        m_window->serverListScreen()->setStatus(
            QStringLiteral("Игра завершилась с ошибкой (код %1)").arg(exitCode));
    }
}

void App::onDownloadCancelled() {
    // Nothing cancels a running game: its window has the player's attention, and a cancel that
    // arrives now was aimed at a screen that is gone.
    if (m_launchService.isRunning()) {
        return;
    }
    ++m_accessSteps;
    m_packInstaller.cancel();
    m_instanceLock.reset();
    showServerList();
}

void App::onDownloadBack() {
    showServerList();
}

// --- settings and repair ----------------------------------------------------------------------

void App::onSettingsRequested() {
    Config& config = Config::instance();
    auto* dialog = new ui::SettingsDialog(m_window.get());
    // The compiled default is the floor, so that a raised minimum can be lowered again, unless
    // less is stored: an untouched dialog stores what it was given.
    dialog->setRamLimits(std::min({Config().minRamMb, config.minRamMb, config.defaultRamMb}),
                         config.maxRamMb);
    dialog->setCurrentRam(config.minRamMb, config.defaultRamMb);
    dialog->setDataPath(QString::fromStdString(Paths::dataDir().string()));
    connect(dialog, &ui::SettingsDialog::openDataDirRequested, dialog, &openDataDir,
            Qt::DirectConnection);
    connect(
        dialog, &ui::SettingsDialog::repairRequested, dialog,
        [this, dialog] { repairFromSettings(dialog); }, Qt::DirectConnection);
    if (dialog->exec() == QDialog::Accepted) {
        config.defaultRamMb = dialog->maxRamMb();
        config.minRamMb = dialog->minRamMb();
        config.save(Paths::configFilePath());
    }
    dialog->deleteLater();
}

void App::repairFromSettings(ui::SettingsDialog* dialog) {
    // Closing rejects, so the memory values in the dialog are not stored.
    dialog->close();
    if (m_currentServerId.empty()) {
        return;
    }
    scheduleAccessStep(m_currentServerId, [this, id = m_currentServerId] {
        return m_packInstaller.repair(id, m_auth.accessToken());
    });
}

} // namespace qel::app
