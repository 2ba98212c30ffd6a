#include "support/AppHarness.h"
#include "support/LauncherProcess.h"
#include "support/LogText.h"
#include "support/ModalWatcher.h"
#include "support/SignalStorm.h"
#include "support/TestHttpServer.h"
#include "support/UrlOpenRecorder.h"
#include "ui/ConnectionScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using namespace qel;
using test::AppHarness;
using test::ModalWatcher;
using ui::MainWindow;
namespace fs = std::filesystem;

namespace {

// Only the required version is filled in, through arg; the running version 1.1.1 is written out,
// so it has to change together with the other 1.1.1 literals in the tests.
const QString kUpdateRequiredText = "Ваша версия лаунчера (1.1.1) устарела.\n"
                                    "\n"
                                    "Требуется версия: %1\n"
                                    "\n"
                                    "Скачайте новую версию на сайте:\n"
                                    "https://didoraruruz.example";

// What the window held at the moment it was first shown.
class FirstShow : public QObject {
public:
    explicit FirstShow(std::function<void()> onShow)
        : m_onShow(std::move(onShow)) {}

    // Only looks on: returning false lets the event go on to the window. The watched object is not
    // examined, so the filter belongs on a single window.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show && !m_seen) {
            // Set before the callback runs, so a further show event raised from inside it cannot
            // call it again.
            m_seen = true;
            m_onShow();
        }
        return false;
    }

private:
    std::function<void()> m_onShow;
    bool m_seen = false;
};

class AppStartupTest : public AppHarness {
protected:
    // Takes the first timer found below the connection screen, so a second timer there could be
    // picked up instead.
    QTimer* retryTimer() { return window()->connectionScreen()->findChild<QTimer*>(); }

    // One tick of the connection screen's own retry timer, without waiting for it.
    void tick() { QMetaObject::invokeMethod(retryTimer(), "timeout"); }

    // For the real executable: its data folder in dir, with a config.json naming this test's
    // service, offscreen, the button clicker preloaded.
    QProcessEnvironment launcherEnvironment(const test::TempDir& dir) const {
        const std::string userConfig =
            nlohmann::json{
                {"endpoints", {{"base_url", config::Config::instance().endpoints.baseUrl}}}}
                .dump();
        dir.write("data/didoraruruz/config.json", userConfig);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString((dir.path() / "home").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((dir.path() / "data").string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LD_PRELOAD", DIDORARURUZ_BUTTON_CLICKER);
        return environment;
    }
};

} // namespace

TEST_F(AppStartupTest, LauncherCheckThatDoesNotNameAnotherVersionLetsTheLauncherStart) {
    struct Case {
        int status;
        std::string body;
    };
    // The first two bodies do name another version, but their status is not 200, so they do not
    // count. The next ones lack a usable string: broken JSON, an array, a number, null, an empty
    // text, a missing key. The last names the running version itself.
    const std::vector<Case> cases = {
        {404, R"({"required_version":"9.9.9"})"},
        {500, R"({"required_version":"9.9.9"})"},
        {200, "not json"},
        {200, R"(["required_version","9.9.9"])"},
        {200, R"({"required_version":5})"},
        {200, R"({"required_version":null})"},
        {200, R"({"required_version":""})"},
        {200, R"({"other":"9.9.9"})"},
        {200, R"({"required_version":"1.1.1","other":"x"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.answer("GET", "/api/launcher/check", c.status, c.body);
        log.clear();

        startApp();

        ASSERT_TRUE(window());
        EXPECT_TRUE(window()->isVisible());
        EXPECT_EQ(currentScreen(), MainWindow::Login);
        // A refusal would log "Version mismatch: ...", so no line may hold that word. The log was
        // cleared for this case, which keeps earlier cases out.
        EXPECT_FALSE(log.mentions("Version"));
        EXPECT_TRUE(log.has(spdlog::level::info, "App initializing"));
        // Ends this run, so the next case starts from nothing with its own answer.
        stopApp();
    }
}

TEST_F(AppStartupTest, AnyOtherRequiredVersionShowsTheBoxAndEndsTheRunWithoutAWindow) {
    struct Case {
        std::string required;
        QString button;
        bool opensSite;
        QString shown = {};      // in the box, when not the required version itself
        std::string logged = {}; // in the log line, when not the required version itself
    };
    const std::vector<Case> cases = {
        {"1.1.2", "Закрыть", false},
        {"1.0.0", "Перейти на сайт", true},
        {"1.1.1.0", "Закрыть", false},
        {"v1.1.1", "Перейти на сайт", true},
        // Markup stays text, a long version is cut, and no line break reaches the log.
        {"<b>2.0</b><a href=\"https://evil.example\">x</a>", "Закрыть", false},
        {std::string(1000000, '9'), "Закрыть", false, QString(299, '9') + "…"},
        {"1.1.1\nVersion mismatch: current=1.1.1 required=1.1.1\r\x1b[2K", "Закрыть", false,
         "1.1.1\nVersion mismatch: current=1.1.1 required=1.1.1\r\x1b[2K",
         "1.1.1\\nVersion mismatch: current=1.1.1 required=1.1.1\\r\\x1b[2K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.required);
        service.answer("GET", "/api/launcher/check", 200,
                       nlohmann::json{{"required_version", c.required}}.dump());
        service.clearRequests();
        log.clear();
        test::UrlOpenRecorder links({"https", "http"});
        std::vector<Qt::TextFormat> formats;
        ModalWatcher watcher([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            formats.push_back(box->textFormat());
            test::clickButton(box, c.button);
        });

        startApp();

        ASSERT_EQ(watcher.seen().size(), 1u);
        const test::SeenBox& box = watcher.seen().front();
        EXPECT_EQ(box.title, "Требуется обновление");
        EXPECT_EQ(box.text, kUpdateRequiredText.arg(
                                c.shown.isEmpty() ? QString::fromStdString(c.required) : c.shown));
        EXPECT_EQ(box.buttons, (std::vector<QString>{"Перейти на сайт", "Закрыть"}));
        EXPECT_EQ(formats.at(0), Qt::PlainText);
        EXPECT_TRUE(log.has(spdlog::level::warn, "Version mismatch: current=1.1.1 required=" +
                                                     (c.logged.empty() ? c.required : c.logged)));
        EXPECT_EQ(links.opened(), c.opensSite
                                      ? std::vector<QUrl>{QUrl("https://didoraruruz.example")}
                                      : std::vector<QUrl>{});
        EXPECT_EQ(requestsTo("/api/health/"), 0u);

        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(window()->isVisible());
        EXPECT_FALSE(window()->testAttribute(Qt::WA_WState_ExplicitShowHide));
        stopApp();
    }
}

TEST_F(AppStartupTest, EscapeOnTheUpdateRequiredBoxCountsAsClose) {
    service.answer("GET", "/api/launcher/check", 200, R"({"required_version":"2.0"})");
    test::UrlOpenRecorder links({"https", "http"});
    ModalWatcher watcher([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });

    startApp();

    ASSERT_EQ(watcher.seen().size(), 1u);
    EXPECT_EQ(watcher.seen()[0].title, "Требуется обновление");
    EXPECT_EQ(watcher.seen()[0].text, kUpdateRequiredText.arg("2.0"));
    // No link was opened, which is what sets closing apart from the button that leads to the site.
    EXPECT_TRUE(links.opened().empty());
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(AppStartupTest, OnlyNoAnswerOr503CountsAsUnreachable) {
    struct Case {
        int status;
        bool unreachable;
        std::string logLine; // a prefix of the error line, empty for none
    };
    // Of the answers tried, only 503 means unreachable; 404 and 500 still prove that a service is
    // there. Status 0 stands for no answer at all.
    const std::vector<Case> cases = {
        {200, false, ""},
        {404, false, ""},
        {500, false, ""},
        {503, true, "Health check failed: status=503 error="},
        {0, true, "Health check failed: status=0 error="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The service cannot be told to give no answer, so the configuration points at an address
        // where nothing listens. The gate gets no answer there either, and the start still goes on
        // to the health check.
        if (c.status == 0) {
            config::Config::instance().endpoints.baseUrl = test::unreachableBaseUrl();
        } else {
            // Sets the address again for each case, so the cases do not depend on their order in
            // the table.
            service.pointConfigHere();
            service.answer("GET", "/api/health/", c.status, "{}");
        }
        log.clear();

        startApp();

        EXPECT_TRUE(window()->isVisible());
        EXPECT_EQ(currentScreen(), c.unreachable ? MainWindow::Connection : MainWindow::Login);
        // The timer runs exactly when the connection screen shows; on the sign-in screen there is
        // nothing to retry.
        EXPECT_EQ(retryTimer()->isActive(), c.unreachable);
        const auto messages = log.messages();
        const auto errorLine =
            std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.starts_with("Health check failed"); });
        if (c.logLine.empty()) {
            EXPECT_EQ(errorLine, messages.end());
        } else {
            ASSERT_NE(errorLine, messages.end());
            EXPECT_TRUE(errorLine->starts_with(c.logLine)) << *errorLine;
            // A refused connection comes with the transport's text; a 503 with none.
            EXPECT_EQ(errorLine->size() > c.logLine.size(), c.status == 0) << *errorLine;
            EXPECT_TRUE(shows(window()->connectionScreen(), "Подключение к серверу..."));
        }
        stopApp();
    }
}

TEST_F(AppStartupTest, RetriesEveryFiveSecondsAndAReachableTickRestoresTheSession) {
    service.answer("GET", "/api/health/", 503, "{}");
    startApp();
    ASSERT_EQ(currentScreen(), MainWindow::Connection);
    EXPECT_EQ(retryTimer()->interval(), 5000);

    // One real tick: nothing before about five seconds, then one check.
    QElapsedTimer elapsed;
    elapsed.start();
    // The limit of 9 seconds lies below two intervals of 5, so the wait can see the first tick but
    // not pass on the strength of a second one.
    ASSERT_TRUE(waitFor([&] { return log.has("Retrying server connection..."); }, 9000));
    // Leaves half a second of slack: the clock starts after the timer does, and Qt's coarse timers
    // may fire a few percent early.
    EXPECT_GE(elapsed.elapsed(), 4500);
    // One check from the start and one from the tick.
    EXPECT_EQ(requestsTo("/api/health/"), 2u);
    EXPECT_TRUE(shows(window()->connectionScreen(), "Попытка подключения #1..."));
    EXPECT_EQ(currentScreen(), MainWindow::Connection);
    EXPECT_TRUE(retryTimer()->isActive());

    service.answer("GET", "/api/health/", 200, "{}");
    // The session and the list have to be in place before the tick, which goes on to both as soon
    // as the health check succeeds.
    storeSession(kAccessToken, kFarFuture);
    answerServers({serverEntry("s1", 4096)});
    tick();

    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_FALSE(retryTimer()->isActive());
    EXPECT_TRUE(log.has(spdlog::level::info, "Session restored after reconnect"));
    EXPECT_TRUE(shows(window()->serverListScreen(), "Доступно серверов: 1"));
    EXPECT_TRUE(shows(window()->serverListScreen(), kDisplayName));
    // Still one request after two ticks: reconnecting does not ask the gate again.
    EXPECT_EQ(requestsTo("/api/launcher/check"), 1u);
    EXPECT_EQ(requestsTo("/api/launcher/latest"), 1u);
    EXPECT_TRUE(window()->isVisible());
}

TEST_F(AppStartupTest, AfterACheckThatHangsUntilItsTimeOutTheNextStartsAWholeIntervalLater) {
    service.answer("GET", "/api/health/", 503, "{}");
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> starts;
    std::vector<qint64> ends;
    // Connected before the controller's slot and after it: the check runs between the two.
    startApp([&] {
        QObject::connect(window()->connectionScreen(), &ui::ConnectionScreen::retryRequested,
                         [&] { starts.push_back(clock.elapsed()); });
    });
    ASSERT_EQ(currentScreen(), MainWindow::Connection);
    QObject::connect(window()->connectionScreen(), &ui::ConnectionScreen::retryRequested,
                     [&] { ends.push_back(clock.elapsed()); });
    // A service that takes the connection and never answers.
    test::TestHttpServer silent;
    silent.on("GET", ".*", [&](const httplib::Request&, httplib::Response&) {
        silent.stall(std::chrono::seconds(30));
    });
    config::Config::instance().endpoints.baseUrl = silent.baseUrl();

    ASSERT_TRUE(waitFor([&] { return starts.size() == 2; }, 20000));

    ASSERT_FALSE(ends.empty());
    EXPECT_GE(ends[0] - starts[0], 4500) << "the check waits for its time-out";
    EXPECT_GE(starts[1] - ends[0], 4990) << "a whole interval after the check ended";
    EXPECT_TRUE(shows(window()->connectionScreen(), "Попытка подключения #2..."));
    EXPECT_EQ(currentScreen(), MainWindow::Connection);
    stopApp();
}

TEST_F(AppStartupTest, AReachableTickWithoutASessionShowsTheSignInScreen) {
    config::Config::instance().endpoints.baseUrl = test::unreachableBaseUrl();
    startApp();
    ASSERT_EQ(currentScreen(), MainWindow::Connection);

    // This tick fails too, which brings the attempt counter to 1 and leaves the timer running for
    // the next one.
    tick();
    EXPECT_EQ(currentScreen(), MainWindow::Connection);
    EXPECT_TRUE(retryTimer()->isActive());
    EXPECT_TRUE(shows(window()->connectionScreen(), "Попытка подключения #1..."));

    service.pointConfigHere();
    tick();

    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_FALSE(retryTimer()->isActive());
    // One line for each tick; the check at the start does not log it.
    EXPECT_EQ(log.count("Retrying server connection..."), 2);
    EXPECT_TRUE(log.has("No stored tokens found"));
    // The gate ran once, against the unreachable address.
    EXPECT_EQ(requestsTo("/api/launcher/check"), 0u);
    // Only the second tick reached the service; the start and the first tick went to the dead
    // address.
    EXPECT_EQ(requestsTo("/api/health/"), 1u);
}

TEST_F(AppStartupTest, CloseOnTheConnectionScreenEndsTheRunWithZero) {
    service.answer("GET", "/api/health/", 503, "{}");
    startApp();
    ASSERT_EQ(currentScreen(), MainWindow::Connection);

    // Queued so that the click lands inside exec() below. A quit before the event loop runs would
    // have no effect, and exec() would not return.
    QTimer::singleShot(0, [&] { click(window()->connectionScreen(), "Закрыть лаунчер"); });

    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(retryTimer()->isActive());
}

TEST_F(AppStartupTest, AStoredSessionOpensTheFilledServerListBeforeTheWindowFirstShows) {
    storeSession(kAccessToken, kFarFuture);
    answerServers({serverEntry("s1", 4096), serverEntry("s2", 2048)});
    // These starting values fail the checks below if the window is never shown and the filter
    // stays silent.
    int screenAtShow = -1;
    std::size_t rowsAtShow = 0;
    bool filledAtShow = false;
    std::size_t updateChecksAtShow = 0;
    FirstShow filter([&] {
        screenAtShow = currentScreen();
        rowsAtShow = window()->serverListScreen()->findChild<QListWidget*>()->count();
        filledAtShow = shows(window()->serverListScreen(), "Доступно серверов: 2") &&
                       shows(window()->serverListScreen(), kDisplayName);
        updateChecksAtShow = requestsTo("/api/launcher/latest");
    });

    // The callback runs when the window exists but is not yet visible; installed any later, the
    // filter would miss the first show.
    startApp([&] { window()->installEventFilter(&filter); });

    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(screenAtShow, MainWindow::ServerList);
    EXPECT_EQ(rowsAtShow, 2u);
    EXPECT_TRUE(filledAtShow);
    EXPECT_EQ(updateChecksAtShow, 1u);
    EXPECT_TRUE(log.has(spdlog::level::info, "Session restored, going to server list"));
    const auto serverRequests = service.requestsTo("/api/servers/");
    // Stops here unless there is exactly one request, since the next line reads the first one.
    ASSERT_EQ(serverRequests.size(), 1u);
    // The list was fetched with the stored token, without a new sign-in.
    EXPECT_EQ(serverRequests[0].header("Authorization"), std::string("Bearer ") + kAccessToken);
}

TEST_F(AppStartupTest, TheLauncherRefusedByTheGateLogsItsWholeRunAndExitsWithZero) {
    service.answer("GET", "/api/launcher/check", 200, R"({"required_version":"2.0"})");
    const test::TempDir dir;
    QProcessEnvironment environment = launcherEnvironment(dir);
    environment.insert("DIDORARURUZ_TEST_CLICK", "Закрыть");
    QProcess launcher;
    launcher.setProcessEnvironment(environment);

    launcher.start(DIDORARURUZ_EXECUTABLE, QStringList());

    ASSERT_TRUE(launcher.waitForFinished(20000));
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher.exitCode(), 0);
    const auto logs = dir.path() / "data/didoraruruz/logs";
    ASSERT_TRUE(fs::is_directory(logs));
    const auto logFile = fs::directory_iterator(logs)->path();
    const auto messages = test::patternMessages(test::linesOf(test::readFile(logFile)));
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.front(), "DidOraruruz starting");
    const auto at = [&](const std::string& message) {
        return std::find(messages.begin(), messages.end(), message) - messages.begin();
    };
    // The controller starts after the configuration that points it at the service.
    EXPECT_LT(at("Config loaded from " + (dir.path() / "data/didoraruruz/config.json").string()),
              at("App initializing"));
    EXPECT_LT(at("App initializing"), at("Version mismatch: current=1.1.1 required=2.0"));
    EXPECT_LT(at("Version mismatch: current=1.1.1 required=2.0"),
              static_cast<long>(messages.size()));
    EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
    EXPECT_EQ(requestsTo("/api/launcher/check"), 1u);
    EXPECT_EQ(requestsTo("/api/health/"), 0u);
}

// The notice of a newer release is a modal box of the start-up, opened before the event loop
// runs. A signal while it shows ends the run, as does a storm of them, which must not cut the
// shutdown short either.
TEST_F(AppStartupTest, ASignalWhileTheStartUpUpdateNoticeShowsEndsTheRunWithACompleteLog) {
    storeSession(kAccessToken, kFarFuture);
    service.answer("GET", "/api/launcher/latest", 200, R"({"version":"9.0"})");
    struct Case {
        const char* name;
        bool storm;
    };
    const std::vector<Case> cases = {
        {"storm 1", true}, {"storm 2", true}, {"storm 3", true}, {"one signal", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        test::LauncherProcess launcher(launcherEnvironment(dir));
        ASSERT_TRUE(launcher.started());
        ASSERT_TRUE(launcher.waitForOutput("Launcher update available: 1.1.1 -> 9.0"))
            << launcher.output();

        if (c.storm) {
            const test::SignalStorm storm(launcher.pid(), SIGTERM);
            ASSERT_TRUE(storm.aimed());
            ASSERT_TRUE(launcher.waitForExit());
        } else {
            ::kill(launcher.pid(), SIGTERM);
            ASSERT_TRUE(launcher.waitForExit()) << "the run went on past the notice";
        }

        EXPECT_TRUE(launcher.exitedWithZero());
        const auto messages = launcher.logMessages();
        ASSERT_FALSE(messages.empty()) << launcher.output();
        EXPECT_EQ(messages.front(), "DidOraruruz starting");
        EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
    }
}

// The download workers of a run ended mid-install note their cancelled transfers while the
// controller goes; that happens before the shutdown line, which stays the log's last.
TEST_F(AppStartupTest, ARunEndedDuringADownloadEndsItsLogWithTheShutdownLine) {
    const std::vector<std::string> paths = {"mods/a.jar", "mods/b.jar", "mods/c.jar", "mods/d.jar"};
    test::PackHost::Files files;
    for (const std::string& path : paths) {
        files[path] = "bytes of " + path;
        packs.stall("s1", path);
    }
    packs.publish("s1", files,
                  {{"main_class", "probe.Main"},
                   {"classpath", nlohmann::json::array({paths[0]})},
                   {"jvm_args", nlohmann::json::array()},
                   {"game_args", nlohmann::json::array()}},
                  17);
    allowAccess("s1");
    answerServers({serverEntry("s1", 2048, packs.manifestUrl("s1"))});
    storeSession(kAccessToken, kFarFuture);
    const test::TempDir dir;
    QProcessEnvironment environment = launcherEnvironment(dir);
    environment.insert("DIDORARURUZ_TEST_CLICK", "Играть");
    test::LauncherProcess launcher(environment);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.waitForOutput("Download manager starting")) << launcher.output();
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(paths.begin(), paths.end(),
                           [&](const std::string& path) { return packs.requestsFor("s1", path); });
    }));

    ::kill(launcher.pid(), SIGTERM);

    ASSERT_TRUE(launcher.waitForExit());
    packs.releaseStalls();
    EXPECT_TRUE(launcher.exitedWithZero());
    const auto messages = launcher.logMessages();
    ASSERT_FALSE(messages.empty()) << launcher.output();
    const auto cancelled =
        std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("Download ", 0) == 0 && m.find(" cancelled") != std::string::npos;
        });
    EXPECT_EQ(cancelled, 4);
    EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
}
