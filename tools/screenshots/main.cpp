// Writes one PNG per screen and state into the folder given as the only argument, each grabbed
// from the real widgets with the window-wide style sheet, the window at its initial size (and
// the server list also at the window's minimum size).
#include "models/ServerInfo.h"
#include "network/DownloadProgress.h"
#include "ui/ConnectionScreen.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"
#include "ui/SettingsDialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <functional>

using qel::ui::MainWindow;

namespace {

// The grab is taken only after the passes below have handled pending events, so a caller can
// change the widget and call this at once. Those passes also run timers that are due, so a live
// screen may move on before its picture is taken. The name comes without an extension. A failed
// write is reported on stderr and returned as false, leaving the caller free to go on.
bool save(QWidget& widget, const QDir& folder, const QString& name) {
    // A changed height of a wrapped text reaches the outer layouts one pass at a time.
    for (int pass = 0; pass < 4; ++pass) {
        QApplication::processEvents();
    }
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!widget.grab().save(path, "PNG")) {
        std::fprintf(stderr, "Cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Fields not listed here stay as the construction of ServerInfo leaves them.
qel::models::ServerInfo server(const char* id, const char* name, const char* description,
                               const char* version, const char* loader, int ramMb) {
    qel::models::ServerInfo info;
    info.id = id;
    info.name = name;
    info.description = description;
    info.clientVersion = version;
    info.loader = loader;
    info.recommendedRamMb = ramMb;
    return info;
}

void showServers(MainWindow& window) {
    qel::ui::ServerListScreen* screen = window.serverListScreen();
    screen->setUsername(QStringLiteral("Алексей"));
    screen->setServers({
        server("survival", "Выживание", "Классическое выживание с друзьями", "1.20.1", "fabric",
               6144),
        server("creative", "Творчество", "Стройте без ограничений", "1.20.1", "vanilla", 4096),
        server("minigames", "Мини-игры", "Прятки, паркур и бедварс", "1.19.4", "forge", 3072),
    });
    screen->setStatus(QStringLiteral("Серверов: 3"));
    window.showScreen(MainWindow::ServerList);
    // As after a sign-in: the keyboard is in the list.
    screen->focusList();
}

// The progress view with `completedFiles` of 120 files done and `fileBytes` of the current
// file's 900,000.
void showProgress(MainWindow& window, int completedFiles, int64_t fileBytes) {
    qel::ui::DownloadScreen* screen = window.downloadScreen();
    window.showScreen(MainWindow::Download);
    screen->reset();
    // The speed figure appears only after more than half a second.
    QThread::msleep(600);
    qel::network::DownloadProgress progress;
    progress.totalFiles = 120;
    progress.completedFiles = completedFiles;
    progress.failedFiles = 0;
    progress.downloadedBytes = 3 * 1048576 + 524288;
    progress.currentFile = "mods/sodium-fabric-0.5.3.jar";
    progress.currentFileBytes = fileBytes;
    progress.currentFileTotal = 900000;
    screen->updateProgress(progress);
    screen->setStatus(QStringLiteral("Загрузка файлов..."));
}

void showFailure(MainWindow& window) {
    qel::ui::DownloadScreen* screen = window.downloadScreen();
    window.showScreen(MainWindow::Download);
    screen->reset();
    // The pieces join into one string. The file name and the two hashes are long runs without
    // spaces, which makes this a hard case for text wrapping.
    screen->setFinished(
        false,
        QStringLiteral("Установка не удалась: Hash mismatch for "
                       "mods/create-fabric-0.5.1-f-build.1335+mc1.20.1.jar: expected "
                       "9f2c41d7a0b3e6f18c5d2a7b4e0f3c6a9d8b1e4f7a0c3d6b9e2f5a8c1d4b7e0a, "
                       "got 0d3e6a9c2f5b8e1a4d7c0f3b6e9a2d5c8f1b4e7a0d3c6f9b2e5a8d1c4f7b0e3a"));
}

// The result tells only whether the picture was written. If three retries don't arrive within five
// seconds, the screen is grabbed as it then stands.
bool retryThreeTimes(MainWindow& window, const QDir& folder) {
    qel::ui::ConnectionScreen* screen = window.connectionScreen();
    window.showScreen(MainWindow::Connection);
    int ticks = 0;
    // The lambda writes to the local counter, so no retry signal may arrive once this function has
    // returned.
    QObject::connect(screen, &qel::ui::ConnectionScreen::retryRequested, [&ticks] { ++ticks; });
    screen->startRetrying(10);
    QElapsedTimer waited;
    waited.start();
    // No event loop runs elsewhere in this program, so events have to be processed here for
    // retries to go on. The loop ends at the third tick or after 5000 ms, whichever comes first.
    while (ticks < 3 && waited.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // Grabbed while still retrying, so the busy bar is on the picture.
    const bool saved = save(window, folder, QStringLiteral("connection-retrying"));
    screen->stopRetrying();
    return saved;
}

// The list at the smallest size the window allows, with a row and a status line too long for it.
bool serverListAtMinimumSize(MainWindow& window, const QDir& folder) {
    const QSize size = window.size();
    window.resize(window.minimumSize());
    showServers(window);
    qel::ui::ServerListScreen* screen = window.serverListScreen();
    screen->setServers({
        server("survival", "Выживание", "Классическое выживание с друзьями", "1.20.1", "fabric",
               6144),
        server("creative", "Творчество", "Стройте без ограничений", "1.20.1", "vanilla", 4096),
        server("minigames", "Мини-игры", "Прятки, паркур и бедварс", "1.19.4", "forge", 3072),
        server("techno", "Техно-сборка",
               "Индустриальные моды, автоматизация, ракеты и многое другое для тех, кто любит "
               "строить фабрики",
               "1.12.2", "forge", 8192),
    });
    screen->setStatus(QStringLiteral("Ошибка: сервис временно недоступен, на сервере авторизации "
                                     "идут технические работы, попробуйте зайти немного позже"));
    const bool saved = save(window, folder, QStringLiteral("server-list-minimum"));
    window.resize(size);
    return saved;
}

bool settings(MainWindow& window, const QDir& folder) {
    qel::ui::SettingsDialog dialog(&window);
    dialog.setRamLimits(512, 16384);
    dialog.setCurrentRam(2048, 4096);
    dialog.setDataPath(QStringLiteral("/home/player/.local/share/didoraruruz"));
    // Unlike exec(), show() returns at once, so the grab can follow in the same function.
    dialog.show();
    const bool saved = save(dialog, folder, QStringLiteral("settings"));
    dialog.hide();
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "Cannot create %s\n", argv[1]);
        return 1;
    }

    MainWindow window;
    window.show();
    // Active, so that the focused field shows as it does on a desktop.
    window.activateWindow();
    qel::ui::LoginScreen* login = window.loginScreen();
    const std::vector<std::pair<QString, std::function<void()>>> windowShots = {
        {"login-ready",
         [] {
         }},
        {"login-error",
         [&] {
             login->setError(QStringLiteral("Неверный email или пароль"));
         }},
        {"login-locked",
         [&] {
             login->setError(QStringLiteral("Слишком много попыток. Попробуйте через минуту."));
             login->lockFor(60);
         }},
        {"server-list",
         [&] {
             showServers(window);
         }},
        {"download-spinner",
         [&] {
             window.showScreen(MainWindow::Download);
             window.downloadScreen()->reset();
             window.downloadScreen()->showSpinner(QStringLiteral("Проверка доступа..."));
         }},
        {"download-progress",
         [&] {
             showProgress(window, 60, 450000);
         }},
        // Past the middle, where the percentage stands over the chunk.
        {"download-progress-late",
         [&] {
             showProgress(window, 111, 558000);
         }},
        {"download-failed",
         [&] {
             showFailure(window);
         }},
    };
    bool allSaved = true;
    for (const auto& [name, prepare] : windowShots) {
        prepare();
        allSaved = save(window, folder, name) && allSaved;
    }
    allSaved = serverListAtMinimumSize(window, folder) && allSaved;
    allSaved = retryThreeTimes(window, folder) && allSaved;
    allSaved = settings(window, folder) && allSaved;
    return allSaved ? 0 : 1;
}
