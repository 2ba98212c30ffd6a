/*
 * Plays servers through the launcher's own window, with a scripted web service, a pack host and a
 * small Java program in place of the real game. A test publishes a pack, sets the access answer,
 * signs in to a list and plays a row by its index, then compares screens, requests, files and log
 * lines. The captured log is the shared evidence: starts, exits and the game's own output are all
 * read from it, so clearing it also resets the count of started games. Failures are made by
 * changing an answer of the service or the host halfway through.
 */
#include "app/Logging.h"
#include "core/FileVerifier.h"
#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/PlatformNames.h"
#include "support/AimedClicks.h"
#include "support/ForkedChild.h"
#include "support/LockHoldingProcess.h"
#include "support/ModalWatcher.h"
#include "support/ProbeAppHarness.h"
#include "support/ProbeGame.h"
#include "support/UrlOpenRecorder.h"
#include "ui/DownloadScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spdlog/spdlog.h>

using namespace qel;
using platform::Paths;
using test::ModalWatcher;
using test::ProbeAppHarness;
using test::ProbeGame;
using ui::MainWindow;
namespace fs = std::filesystem;

namespace {

// Wall-clock time in whole seconds since the epoch, the form in which the sign-in and refresh
// answers carry a token's expiry.
int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The log line in which the game reports a secret it was given. The game prints the digest and not
// the token, so a test can prove that the token arrived and still demand that it never shows up in
// the log.
std::string digestLine(const std::string& prefix, const std::string& token) {
    return "[MC] " + prefix + " sha256:" + core::FileVerifier::sha256Data(token);
}

// Every file below the folder with its content and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> filesIn(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            // The modification time stands beside the content, so a file rewritten with the same
            // bytes still counts as changed. The keys are relative to the folder.
            files[entry.path().lexically_relative(folder).string()] = {test::readFile(entry.path()),
                                                                       entry.last_write_time()};
        }
    }
    return files;
}

// Whether the process has the file open.
bool holdsOpen(int64_t pid, const fs::path& file) {
    // A process that is gone yields an error and an empty walk, which reads as "not open", so the
    // caller has to make sure that the process id is a real one.
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        // Each entry is a link to an open file; equivalent follows it and compares the files
        // themselves, not their paths. Pipes, sockets and descriptors closed in the meantime end
        // in the ignored error and count as no match.
        if (fs::equivalent(entry.path(), file, ignored)) {
            return true;
        }
    }
    return false;
}

// Adds the probe game to the harness: packs that run it, a way to hold it open and let it go, and
// readers for what the log says about it.
class AppPlayTest : public ProbeAppHarness {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so without a probe jar each
        // test stops here with this message.
        ASSERT_FALSE(ProbeGame::jar().empty()) << "no JDK found (install default-jdk-headless)";
    }

    // The probe as the server's pack. A waiting game runs until release(id).
    void publishProbe(const std::string& id, bool waits, int javaVersion = 0) {
        nlohmann::json jvmArgs = nlohmann::json::array();
        if (waits) {
            // The launcher replaces the placeholder with the instance folder, so the game watches
            // the very file that release(id) creates. Without this option the game ends by itself.
            jvmArgs.push_back("-Dprobe.release=${game_dir}/release");
        }
        // The arguments are placeholders for the launcher to fill in; the probe prints what it
        // receives, and the tests find it in the log as "[MC] arg" lines.
        publishProbePack(
            id,
            {{"jvm_args", jvmArgs},
             {"game_args",
              {"--username", "${username}", "--uuid", "${uuid}", "--accessToken", "${access_token}",
               "--version", "${client_version}", "--gameDir", "${game_dir}"}}},
            javaVersion);
        // Publishing opens the server to the player as well, so a test that wants a refusal has to
        // set its own access answer afterwards.
        allowAccess(id);
    }
    // Points the entry at the manifest on the pack host, whether or not a pack was published
    // there. A recommendation of 0 leaves the memory to the launcher's default.
    nlohmann::json probeServer(const std::string& id, int recommendedRamMb = 4096) {
        return serverEntry(id, recommendedRamMb, packs.manifestUrl(id));
    }
    // The stream creates the file but no folders, so this works only once the pack is installed.
    void release(const std::string& id) { std::ofstream(Paths::instanceDir(id) / "release"); }
    // The file outlives the game that it released; a second waiting game on the same instance
    // would end at once if it were still there.
    void unrelease(const std::string& id) { fs::remove(Paths::instanceDir(id) / "release"); }

    // Every token the service hands out is already due, so each use refreshes it.
    void answerDueTokens() {
        const int64_t due = nowSeconds() - 100;
        service.answer("POST", "/api/auth/login", 200, loginAnswer(kAccessToken, due));
        // The refreshed token has a different text from the one handed out at sign-in, so a test
        // can tell which of the two the game was given.
        service.answer("POST", "/api/auth/refresh", 200, tokensAnswer("acc-REFRESHED-9", due));
    }
    void signInWith(const std::vector<nlohmann::json>& servers) {
        // Signing in fetches the list, so its answer has to be in place first.
        answerServers(servers);
        signInToTheList();
    }

    // Signs in to a list of these servers, each open to the player.
    void signInWithAccessTo(const std::vector<std::string>& ids) {
        std::vector<nlohmann::json> servers;
        for (const std::string& id : ids) {
            // Access is granted even where no pack was published, so that such a server fails at
            // the install and not at the access check.
            allowAccess(id);
            servers.push_back(probeServer(id));
        }
        signInWith(servers);
    }

    // The process id of the game that started last, 0 when none did.
    int64_t lastGamePid() const {
        constexpr std::string_view kStarted = "Minecraft process started (PID: ";
        int64_t pid = 0;
        for (const auto& message : log.messages()) {
            if (message.starts_with(kStarted)) {
                // Later lines overwrite earlier ones, which leaves the newest game. The conversion
                // reads the digits and stops at the first other character.
                pid = std::stoll(message.substr(kStarted.size()));
            }
        }
        return pid;
    }
    // Counts only what the log holds now: after log.clear() the count starts again from 0.
    int startedGames() const {
        int started = 0;
        for (const auto& message : log.messages()) {
            started += message.starts_with("Minecraft process started (PID: ") ? 1 : 0;
        }
        return started;
    }
    void play(int row) {
        selectRow(row);
        clickPlay();
    }
    // Plays the row and waits until its game runs.
    void playUntilStarted(int row) {
        // Counted before the click, so that games started earlier in the test do not satisfy the
        // wait.
        const int before = startedGames();
        play(row);
        // The wait looks at a log line and not at the process, so a game that ends within
        // milliseconds is noticed too. A failed assertion leaves only this helper; the calling
        // test goes on.
        ASSERT_TRUE(waitFor([&] { return startedGames() > before; }, kGameWaitMs))
            << log.messages().back();
    }
    // The probe with more files beside its jar; the game does not need them.
    void publishProbeWith(const std::string& id, const test::PackHost::Files& extra) {
        test::PackHost::Files files = extra;
        // Set after the copy, so the probe's jar wins over an extra file of the same name. The
        // empty jvm_args below mean that this game does not wait for a release.
        files[kJar] = ProbeGame::jar();
        packs.publish(id, files,
                      {{"main_class", "probe.Main"},
                       {"classpath", nlohmann::json::array({kJar})},
                       {"jvm_args", nlohmann::json::array()},
                       {"game_args", nlohmann::json::array()}},
                      ProbeGame::javaVersion());
        allowAccess(id);
    }
    QWidget* downloadScreen() { return window()->downloadScreen(); }
    QWidget* listScreen() { return window()->serverListScreen(); }
    std::vector<QTimer*> controllerTimers() {
        // Direct children only: timers that belong to deeper objects are not the controller's and
        // would spoil the count.
        const auto timers = app().findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
        return {timers.begin(), timers.end()};
    }
    void tickGameTimer() {
        // Checked first because the next line takes element 0, and with two timers it would be
        // unclear which one ticks.
        ASSERT_EQ(controllerTimers().size(), 1u);
        // Fires the timer at once instead of after its ten minutes. timeout is a private signal of
        // QTimer, so it is invoked by name; on the same thread the slots have been called when
        // this returns.
        QMetaObject::invokeMethod(controllerTimers()[0], "timeout");
    }
};

} // namespace

// The whole way in one run. The game waits for its release, so everything checked before
// release("s1") is the state while it runs, and everything after waitForTheList is the state once
// the player is back.
TEST_F(AppPlayTest, PlayInstallsThePackRunsTheGameHiddenAndComesBackToTheList) {
    publishProbe("s1", true);
    signInWith({probeServer("s1")});
    // Only the exact path counts here: the request to /api/servers/s1/access that the play makes
    // does not raise this number.
    const std::size_t listFetches = requestsTo("/api/servers/");

    playUntilStarted(0);

    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / kJar), ProbeGame::jar());
    EXPECT_TRUE(log.has(spdlog::level::info, "Pack install completed for s1, launching..."));
    EXPECT_TRUE(shows(downloadScreen(), "Запуск Minecraft..."));
    const auto access = service.requestsTo("/api/servers/s1/access");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0].header("Authorization"), std::string("Bearer ") + kAccessToken);
    ASSERT_EQ(controllerTimers().size(), 1u);
    // Kept so that the same object can be examined after the game, when it must be stopped but
    // still exist.
    QTimer* refreshTimer = controllerTimers()[0];
    EXPECT_TRUE(refreshTimer->isActive());
    EXPECT_FALSE(refreshTimer->isSingleShot());
    // Ten minutes in milliseconds.
    EXPECT_EQ(refreshTimer->interval(), 600000);
    // A token that is not about to expire is left alone.
    tickGameTimer();
    EXPECT_FALSE(log.mentions("Periodic token refresh"));
    EXPECT_EQ(requestsTo("/api/servers/"), listFetches);
    // A cancel that reaches the controller while the game runs (a click queued before the
    // window went) leaves the game alone.
    Q_EMIT window()->downloadScreen()->cancelRequested();
    // Lets the event loop run, so that a kill or a screen change set off by the cancel would have
    // happened before the checks that nothing did.
    QTest::qWait(200);
    EXPECT_FALSE(log.mentions("Killing Minecraft process"));
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(refreshTimer->isActive());
    EXPECT_EQ(requestsTo("/api/servers/"), listFetches);

    release("s1");
    waitForTheList();

    EXPECT_FALSE(refreshTimer->isActive());
    EXPECT_TRUE(log.has("Minecraft process exited with code 0"));
    // Coming back fetches the list exactly once.
    EXPECT_EQ(requestsTo("/api/servers/"), listFetches + 1);
    EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 1"));
    // The expected lines are the filled-in placeholders of publishProbe: name, id, client version
    // and folder. The two digests show that the game receives the token both as an argument and
    // through its environment.
    for (const std::string& line :
         {std::string("[MC] arg steve"), std::string("[MC] arg u-1"),
          std::string("[MC] arg 1.20.1"), "[MC] arg " + Paths::instanceDir("s1").string(),
          digestLine("arg", kAccessToken), digestLine("env", kAccessToken)}) {
        EXPECT_TRUE(log.has(spdlog::level::info, line)) << line;
    }
    EXPECT_FALSE(log.mentions(kAccessToken));
}

// Each server is one case of how the maximum is chosen, and its game reports the -Xmx and -Xms it
// was started with.
TEST_F(AppPlayTest, MemoryComesFromTheServerAndTheMinimumNeverExceedsTheMaximum) {
    struct Case {
        std::string id;
        int recommended;
        int maxMb;
        int minMb;
    };
    // The maximum is the player's override, else the recommendation, else the default. The minimum
    // is half of it, at least 512 and at most the maximum: 1025 gives 512 and 1026 gives 513; 700
    // has a half of 350, raised to 512; 300 would be raised to 512 too, but is held at 300.
    const std::vector<Case> cases = {
        {"r4096", 4096, 4096, 2048}, {"r1025", 1025, 1025, 512}, {"r1026", 1026, 1026, 513},
        {"r700", 700, 700, 512},     {"r300", 300, 300, 300},    {"override", 4096, 1500, 750},
        {"default", 0, 3000, 1500},
    };
    // Differs from every recommendation, so a case that wrongly fell back to the default would
    // show it.
    config::Config::instance().defaultRamMb = 3000;
    config::Config::instance().setRamForServer("override", 1500);
    std::vector<nlohmann::json> servers;
    for (const Case& c : cases) {
        publishProbe(c.id, false);
        // Added in the order of the cases, so that the row number is also the index of the case.
        servers.push_back(probeServer(c.id, c.recommended));
    }
    signInWith(servers);

    for (std::size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.id);
        // Without this, the exit line of the previous game would satisfy the wait below at once.
        log.clear();

        playUntilStarted(static_cast<int>(row));
        ASSERT_TRUE(
            waitFor([&] { return log.has("Minecraft process exited with code 0"); }, kGameWaitMs));
        waitForTheList();

        EXPECT_TRUE(log.has(fmt::format("[MC] jvm -Xmx{}m", c.maxMb)));
        EXPECT_TRUE(log.has(fmt::format("[MC] jvm -Xms{}m", c.minMb)));
    }
}

// The signal is emitted directly because no row of the list could produce such an id.
TEST_F(AppPlayTest, AnIdThatIsNotInTheListChangesNothing) {
    publishProbe("s1", false);
    signInWith({probeServer("s1")});
    // Forgets the requests made by signing in, so that the count of 0 below speaks of the play
    // alone.
    service.clearRequests();

    // The second id carries a line break and a terminal control sequence. The log must show both
    // as escaped text, so that an id cannot break a line or act on a terminal.
    const std::vector<std::pair<QString, std::string>> ids = {
        {"ghost", "ghost"}, {"gh\nost\x1b[2K", "gh\\nost\\x1b[2K"}};
    for (const auto& [id, logged] : ids) {
        SCOPED_TRACE(logged);
        Q_EMIT window()->serverListScreen()->playRequested(id);
        QTest::qWait(150);

        EXPECT_TRUE(log.has(spdlog::level::err, "Server " + logged + " not found"));
        EXPECT_EQ(currentScreen(), MainWindow::ServerList);
        EXPECT_EQ(service.requestCount(), 0u);
    }
}

// Each case gives another access answer and expects the same course: the box over the download
// screen, then one fetch of the list, then the refusal as the list's status.
TEST_F(AppPlayTest, RefusalShowsTheBoxFirstThenRefreshesTheListAndSaysAccessDenied) {
    struct Case {
        int status;
        std::string body;
        QString reason;
    };
    // An answer that cannot be read and an HTTP error count as refusals too, each with its own
    // reason. The last reason is 1,048,576 letters long and comes out as 299 of them and an
    // ellipsis, 300 characters.
    const std::vector<Case> cases = {
        {200, R"({"allowed":false,"reason":"Только для подписчиков"})", "Только для подписчиков"},
        {200, R"({"allowed":false})", "Access denied"},
        {200, "not json", "Invalid server response"},
        {500, "{}", "Failed to check access (HTTP 500)"},
        // Markup stays text: no link to click, no image to load.
        {200, R"({"allowed":false,"reason":"<a href=\"file:///etc/passwd\">Подробнее</a>"})",
         R"(<a href="file:///etc/passwd">Подробнее</a>)"},
        {200, R"({"allowed":false,"reason":"<img src=\"/dev/zero\">"})",
         R"(<img src="/dev/zero">)"},
        // A long reason is cut.
        {200, nlohmann::json{{"allowed", false}, {"reason", std::string(1 << 20, 'r')}}.dump(),
         QString(299, 'r') + "…"},
    };
    // Records attempts to open addresses of these schemes, so the click on the box's text below
    // can be shown to have opened nothing.
    test::UrlOpenRecorder links({"file", "http", "https"});
    publishProbe("s1", false);
    signInWith({probeServer("s1")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.answer("GET", "/api/servers/s1/access", c.status, c.body);
        const std::size_t fetchesBefore = requestsTo("/api/servers/");
        // The starting values are ones that the checks reject: -1 is no screen and AutoText is not
        // PlainText. If the callback never ran, the test would fail and not pass by chance.
        std::size_t fetchesAtBox = 0;
        int screenAtBox = -1;
        bool spinnerAtBox = false;
        Qt::TextFormat formatAtBox = Qt::AutoText;
        // Runs while the box is open, the only moment at which the screen behind it and the number
        // of fetches so far can be seen. It records them, and the checks follow once the box is
        // gone.
        ModalWatcher watcher([&](QWidget* modal) {
            fetchesAtBox = requestsTo("/api/servers/");
            screenAtBox = currentScreen();
            spinnerAtBox = shows(downloadScreen(), "Проверка доступа...");
            auto* box = qobject_cast<QMessageBox*>(modal);
            formatAtBox = box->textFormat();
            // Where a link would begin, as a player would click it.
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            QTest::mouseClick(label, Qt::LeftButton, {},
                              label->contentsRect().topLeft() + QPoint(4, 8));
            // The box holds up the launcher until it is answered; the list is fetched only after
            // this click.
            box->button(QMessageBox::Ok)->click();
        });

        play(0);
        ASSERT_TRUE(waitFor([&] { return watcher.seen().size() == 1; }));

        const test::SeenBox& box = watcher.seen()[0];
        EXPECT_EQ(box.title, "Доступ запрещён");
        EXPECT_EQ(box.text, c.reason);
        EXPECT_EQ(formatAtBox, Qt::PlainText);
        EXPECT_TRUE(links.opened().empty());
        EXPECT_EQ(screenAtBox, MainWindow::Download);
        EXPECT_TRUE(spinnerAtBox);
        // No fetch had been made while the box was open; the one on the next line came after it.
        EXPECT_EQ(fetchesAtBox, fetchesBefore);
        EXPECT_EQ(requestsTo("/api/servers/"), fetchesBefore + 1);
        EXPECT_EQ(currentScreen(), MainWindow::ServerList);
        EXPECT_TRUE(shows(listScreen(), "Доступ запрещён"));
        // The refreshed list would normally report its number of servers. The refusal has to stay
        // in its place, or the player would lose the reason at once.
        EXPECT_FALSE(shows(listScreen(), "Доступно серверов: 1"));
    }
    EXPECT_EQ(startedGames(), 0);
    EXPECT_EQ(packs.requestsFor("s1", kJar), 0u);
}

// "Играть" plays the server the player picked, also after the list was filled again on the way
// back to it.
TEST_F(AppPlayTest, PlayAfterTheListCameBackPlaysThePickedServer) {
    // Neither server is open to the player: every play ends in the refusal box.
    signInWith({serverEntry("s1", 4096), serverEntry("s2", 4096)});
    ModalWatcher watcher("OK");
    // The only selection in this test. Both plays below rely on it, so it has to survive each
    // refill of the list; falling back to the first row would ask for s1.
    selectRow(1);

    click(listScreen(), "Обновить");
    clickPlay();
    ASSERT_TRUE(waitFor([&] { return watcher.seen().size() == 1; }));
    // The play button is back only with the list, so the second click has to wait for it.
    ASSERT_TRUE(waitFor([&] { return currentScreen() == MainWindow::ServerList; }));
    // After the refusal, whose way back fills the list again.
    clickPlay();
    ASSERT_TRUE(waitFor([&] { return watcher.seen().size() == 2; }));

    EXPECT_EQ(requestsTo("/api/servers/s2/access"), 2u);
    EXPECT_EQ(requestsTo("/api/servers/s1/access"), 0u);
}

// Three servers fail at three different steps: fetching the manifest, finding a runtime and
// starting the process. Each must end on the download screen with a message and a way back that
// leaves the list ready for the next case.
TEST_F(AppPlayTest, FailuresOnTheWayEndInTheFailedStateWhoseBackButtonReturnsToTheList) {
    struct Case {
        std::string id;
        std::function<void()> prepare;
        QString message;
        std::string logLine; // empty for none
    };
    // Only version 98 has an entry here, so a pack that asks for 97 finds no runtime to install.
    config::Config::instance().javaDistributions = {
        {"broken-98", platform::kOSName, platform::kArchName, 98, "", "", "tar.gz", "bin/java"}};
    const std::vector<Case> cases = {
        {"nopack", [] {}, "Установка не удалась: Failed to fetch manifest",
         "Install failed for nopack: Failed to fetch manifest"},
        {"nojava", [this] { publishProbe("nojava", false, 97); }, "Не удалось установить Java 97",
         ""},
        {"nostart",
         [this] {
             publishProbe("nostart", false, 98);
             // The launcher's own runtime for 98 is trusted as found but cannot be run.
             const fs::path java = Paths::javaDir() / "broken-98" / "bin" / "java";
             // The stream below does not create folders, so they have to exist first.
             fs::create_directories(java.parent_path());
             std::ofstream(java) << "not a program";
             // Readable and writable but not executable: the file is found at its expected place,
             // yet the system refuses to start it.
             fs::permissions(java, fs::perms::owner_read | fs::perms::owner_write);
         },
         "Не удалось запустить Minecraft", ""},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        // Publishes the pack or puts the broken runtime in place before anything is played. For
        // "nopack" it does nothing, and that is its failure.
        c.prepare();
        ids.push_back(c.id);
    }
    signInWithAccessTo(ids);

    for (std::size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.id);
        play(static_cast<int>(row));

        ASSERT_TRUE(
            waitFor([&] { return shows(downloadScreen(), "Обновление не удалось"); }, kGameWaitMs));
        EXPECT_TRUE(shows(downloadScreen(), c.message)) << log.messages().back();
        EXPECT_TRUE(buttonShown(downloadScreen(), "Назад"));
        EXPECT_FALSE(buttonShown(downloadScreen(), "Отмена"));
        EXPECT_EQ(currentScreen(), MainWindow::Download);
        EXPECT_TRUE(window()->isVisible());
        // The other two cases give no log line to look for, so only the text on the screen is
        // checked for them.
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.has(spdlog::level::err, c.logLine));
        }

        click(downloadScreen(), "Назад");
        EXPECT_EQ(currentScreen(), MainWindow::ServerList);
        EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 3"));
    }
    EXPECT_EQ(startedGames(), 0);
}

// The installer saves the local manifest before it reports completion, so these two reports
// are made here the way it makes them: through the controller's slot.
TEST_F(AppPlayTest, CompletionWithoutALocalManifestFailsAndForAnUnlistedServerWaits) {
    // The pack is published but never installed here, so there is no local manifest to load for
    // s1.
    publishProbe("s1", false);
    signInWith({probeServer("s1")});
    // Puts the download screen in the state in which a play would have left it, since no play
    // comes before the report.
    window()->downloadScreen()->reset();
    window()->showScreen(MainWindow::Download);

    // Called by name on the same thread, so the slot has finished when this returns and the checks
    // need no wait.
    QMetaObject::invokeMethod(&app(), "onInstallCompleted", Q_ARG(QString, "s1"));

    EXPECT_TRUE(log.has(spdlog::level::info, "Pack install completed for s1, launching..."));
    EXPECT_TRUE(shows(downloadScreen(), "Обновление не удалось"));
    EXPECT_TRUE(shows(downloadScreen(), "Не удалось загрузить манифест после установки"));
    EXPECT_TRUE(buttonShown(downloadScreen(), "Назад"));
    const std::size_t listFetches = requestsTo("/api/servers/");
    click(downloadScreen(), "Назад");
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_EQ(requestsTo("/api/servers/"), listFetches + 1);
    EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 1"));

    window()->downloadScreen()->reset();
    window()->showScreen(MainWindow::Download);
    log.clear();
    // This id is not in the list: the controller logs the report and goes no further, so the
    // screen keeps its waiting text and its cancel button.
    QMetaObject::invokeMethod(&app(), "onInstallCompleted", Q_ARG(QString, "gone"));

    // Compares the whole log, which was cleared just before: a second line of any kind would fail
    // here.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Pack install completed for gone, launching..."});
    EXPECT_TRUE(shows(downloadScreen(), "Запуск игры..."));
    EXPECT_TRUE(buttonShown(downloadScreen(), "Отмена"));
    EXPECT_FALSE(buttonShown(downloadScreen(), "Назад"));
    click(downloadScreen(), "Отмена");
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_EQ(startedGames(), 0);
}

// Covers both halves of a cancel: the interrupted install must leave no trace once its data
// arrives late, and it must free the installer for the next play.
TEST_F(AppPlayTest, CancelDuringTheDownloadsReturnsToTheListAndTheNextPlayInstallsAgain) {
    publishProbe("s1", false);
    // The host holds back its answer for the jar, which keeps the install in the middle of a
    // download for as long as the test needs.
    packs.stall("s1", kJar);
    signInWith({probeServer("s1")});

    play(0);
    ASSERT_TRUE(waitFor([&] { return packs.requestsFor("s1", kJar) == 1; }));
    EXPECT_EQ(currentScreen(), MainWindow::Download);
    EXPECT_TRUE(buttonShown(downloadScreen(), "Отмена"));

    click(downloadScreen(), "Отмена");

    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 1"));
    // The held answer goes out only now, after the cancel. The wait gives it time to arrive, so
    // that the checks below would catch an install that came back to life.
    packs.releaseStalls();
    QTest::qWait(300);
    EXPECT_FALSE(log.mentions("Pack install completed"));
    EXPECT_FALSE(log.mentions("Install failed"));
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_FALSE(fs::exists(Paths::instanceDir("s1") / kJar));

    playUntilStarted(0);
    waitForTheList();

    // One request from the cancelled attempt and one from the second, which had to fetch the jar
    // anew.
    EXPECT_EQ(packs.requestsFor("s1", kJar), 2u);
    // Would be logged if the cancelled install still occupied the installer.
    EXPECT_FALSE(log.mentions("PackInstaller already running"));
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / kJar), ProbeGame::jar());
}

// The controller keeps one timer and starts it again for each game. A new timer per game would add
// up, and every one of them would refresh the token.
TEST_F(AppPlayTest, ASecondGameReusesTheRefreshTimer) {
    publishProbe("s1", true);
    signInWith({probeServer("s1")});

    playUntilStarted(0);
    ASSERT_EQ(controllerTimers().size(), 1u);
    QTimer* first = controllerTimers()[0];
    release("s1");
    waitForTheList();
    EXPECT_FALSE(first->isActive());
    // Otherwise the second game would find the file of the first one and end before it could be
    // examined.
    unrelease("s1");

    playUntilStarted(0);

    ASSERT_EQ(controllerTimers().size(), 1u);
    EXPECT_EQ(controllerTimers()[0], first);
    EXPECT_TRUE(first->isActive());
    EXPECT_EQ(first->interval(), 600000);
    release("s1");
    waitForTheList();
}

// The token has expired when the game ends and can no longer be renewed, so the player must land
// on the sign-in screen and not on a list that cannot be fetched.
TEST_F(AppPlayTest, AnExpiredTokenWhoseRefreshFailsAfterTheGameEndsOnTheSignInScreen) {
    // Until the refresh starts failing while the game runs.
    answerDueTokens();
    publishProbe("s1", true);
    signInWith({probeServer("s1")});

    playUntilStarted(0);
    // The token is already due, so this tick refreshes it, unlike a tick with a token that still
    // has time left.
    tickGameTimer();
    EXPECT_TRUE(log.has(spdlog::level::info, "Periodic token refresh while game is running"));
    // Changed only after the tick: the refreshes up to here succeed, and the one after the game is
    // the first to fail.
    service.answer("POST", "/api/auth/refresh", 401, R"({"error":"expired"})");
    const std::size_t listFetches = requestsTo("/api/servers/");
    const std::size_t refreshes = requestsTo("/api/auth/refresh");

    release("s1");
    ASSERT_TRUE(waitFor([&] { return window()->isVisible(); }, kGameWaitMs));

    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_TRUE(
        log.has(spdlog::level::info, "Access token expired during gameplay, refreshing..."));
    EXPECT_TRUE(log.has(spdlog::level::warn, "Post-game token refresh failed"));
    // One attempt after the game and no retry.
    EXPECT_EQ(requestsTo("/api/auth/refresh"), refreshes + 1);
    EXPECT_EQ(requestsTo("/api/servers/"), listFetches);
    // The token from the sign-in was due before the launch, so the game was started with its
    // replacement.
    EXPECT_TRUE(log.has(digestLine("env", "acc-REFRESHED-9")));
}

TEST_F(AppPlayTest, ARefreshThatFailsWhileTheLaunchIsPreparedShowsSignInAndStillStartsTheGame) {
    answerDueTokens();
    publishProbe("s1", true);
    // Stops the play between the access check, whose refresh still succeeds, and the launch. That
    // gives the test a moment to change the refresh answer.
    packs.stall("s1", kJar);
    signInWith({probeServer("s1")});
    play(0);
    ASSERT_TRUE(waitFor([&] { return packs.requestsFor("s1", kJar) == 1; }));

    service.answer("POST", "/api/auth/refresh", 401, R"({"error":"expired"})");
    packs.releaseStalls();
    // The failed refresh signs the player out but does not call off the launch that was under way.
    ASSERT_TRUE(waitFor([&] { return startedGames() == 1; }, kGameWaitMs));

    // The window is hidden for the game while the screen inside it has already changed to the
    // sign-in, so both checks hold at once.
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Session expired, redirecting to login"));
    const std::size_t listFetches = requestsTo("/api/servers/");
    const std::size_t updateChecks = requestsTo("/api/launcher/latest");
    const std::size_t refreshes = requestsTo("/api/auth/refresh");
    release("s1");
    ASSERT_TRUE(waitFor([&] { return window()->isVisible(); }, kGameWaitMs));
    EXPECT_TRUE(log.has(digestLine("env", "")));
    EXPECT_TRUE(log.has(digestLine("arg", "")));
    // Nobody is signed in any more, so nothing is refreshed after the game.
    EXPECT_FALSE(log.mentions("Access token expired during gameplay"));
    EXPECT_EQ(requestsTo("/api/auth/refresh"), refreshes);
    // The list is shown again for nobody: fetched without a token and with no update check.
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    const auto fetches = service.requestsTo("/api/servers/");
    ASSERT_EQ(fetches.size(), listFetches + 1);
    EXPECT_FALSE(fetches.back().hasHeader("Authorization"));
    EXPECT_EQ(requestsTo("/api/launcher/latest"), updateChecks);
}

// Follows one complete session, from sign-in to signing out and shutdown, and then searches the
// real log file and not the captured messages.
TEST_F(AppPlayTest, NeitherTheTokensNorThePasswordReachTheLogFile) {
    const fs::path logFile = dataDir.root() / "road.log";
    app::Logging::setup(logFile);
    publishProbe("s1", true);
    signInWith({probeServer("s1")});
    play(0);
    // The window is hidden when the game starts, so this serves as the sign that it runs.
    ASSERT_TRUE(waitFor([&] { return !window()->isVisible(); }, kGameWaitMs));
    release("s1");
    waitForTheList();
    click(listScreen(), "Выйти");
    // Shutting down first brings whatever the launcher logs on its way out into the search.
    stopApp();
    // The logger may still hold lines in its buffer; without the flush the file could lack the
    // last ones.
    spdlog::default_logger()->flush();

    const std::string text = test::readFile(logFile);
    // These three show that the file covers the sign-in, the game's output and its command line.
    // Without them, an empty file would pass the search for secrets.
    EXPECT_NE(text.find(std::string("Login succeeded: ") + kDisplayName), std::string::npos);
    EXPECT_NE(text.find(digestLine("env", kAccessToken)), std::string::npos);
    EXPECT_NE(text.find("Args: "), std::string::npos);
    for (const char* secret : {kAccessToken, kRefreshToken, kPassword}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// A play shows the download screen at once and asks for access a moment later. Whatever comes in
// between must withdraw that step, or the server that was left behind would still be asked for.
TEST_F(AppPlayTest, ACancelOrANewerPlayWithdrawsTheAccessStepThatWasStillToCome) {
    struct Case {
        std::string name;
        std::function<void()> interrupt; // right after play on s1, within the 50 ms
        std::string played;              // the server that plays in the end, empty for none
    };
    const std::vector<Case> cases = {
        {"cancel", [this] { Q_EMIT window()->downloadScreen()->cancelRequested(); }, ""},
        {"newer play", [this] { Q_EMIT window()->serverListScreen()->playRequested("s2"); }, "s2"},
    };
    publishProbe("s1", false);
    publishProbe("s2", false);
    signInWith({probeServer("s1"), probeServer("s2")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        log.clear();

        play(0);
        c.interrupt();
        if (c.played.empty()) {
            // Well over the 50 ms, so a step that had not been withdrawn would have sent its
            // request by now.
            QTest::qWait(300);
            EXPECT_EQ(currentScreen(), MainWindow::ServerList);
        } else {
            ASSERT_TRUE(waitFor([&] { return startedGames() == 1; }, kGameWaitMs));
            waitForTheList();
        }

        EXPECT_EQ(requestsTo("/api/servers/s1/access"), 0u);
        EXPECT_EQ(packs.requestsFor("s1", kJar), 0u);
        EXPECT_FALSE(log.mentions("(s1)"));
        // The newer play asks for its own server once; after a plain cancel nobody asks.
        EXPECT_EQ(requestsTo("/api/servers/s2/access"), c.played.empty() ? 0u : 1u);
        EXPECT_FALSE(log.mentions("PackInstaller already running"));
    }
    // The withdrawn server plays when asked for again.
    playUntilStarted(0);
    waitForTheList();
    // Exactly one download in the whole test, made by the play just above: neither interrupted
    // play had fetched anything.
    EXPECT_EQ(packs.requestsFor("s1", kJar), 1u);
}

TEST_F(AppPlayTest, APlayRequestThatArrivesWhileAnInstallRunsEndsVisibly) {
    publishProbe("s1", false);
    publishProbe("s2", false);
    // Keeps the install of s1 busy while the second request arrives.
    packs.stall("s1", kJar);
    signInWith({probeServer("s1"), probeServer("s2")});
    play(0);
    ASSERT_TRUE(waitFor([&] { return packs.requestsFor("s1", kJar) == 1; }));

    // The list is not on the screen at this point, so the request is emitted directly and not
    // clicked.
    Q_EMIT window()->serverListScreen()->playRequested("s2");

    ASSERT_TRUE(waitFor([&] { return shows(downloadScreen(), "Обновление не удалось"); }));
    EXPECT_TRUE(shows(downloadScreen(), "Установка не удалась: уже идёт другая установка"));
    EXPECT_TRUE(buttonShown(downloadScreen(), "Назад"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "PackInstaller already running"));
    click(downloadScreen(), "Назад");
    // Going back from the failure only leaves the screen; it does not cancel the install of s1,
    // which the next lines rely on.
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    // The install that was running goes on to its game, as the request it belongs to asked.
    packs.releaseStalls();
    ASSERT_TRUE(waitFor([&] { return startedGames() == 1; }, kGameWaitMs));
    waitForTheList();
    // The second play got as far as the access check and was turned away by the installer after
    // it.
    EXPECT_EQ(requestsTo("/api/servers/s2/access"), 1u);
}

TEST_F(AppPlayTest, AnAccessStepThatFindsNobodySignedInEndsOnSignInWithoutABox) {
    // The access step refreshes first, and that refresh fails.
    answerDueTokens();
    publishProbe("s1", false);
    signInWith({probeServer("s1")});
    // Set after signing in, so that the first refresh of the play is the one that fails.
    service.answer("POST", "/api/auth/refresh", 401, R"({"error":"expired"})");
    const std::size_t listFetches = requestsTo("/api/servers/");
    // Closes any box that appears, so that an unwanted one is recorded and fails the check below
    // instead of blocking the test.
    ModalWatcher watcher([](QWidget* modal) { modal->close(); });

    play(0);
    ASSERT_TRUE(waitFor([&] { return currentScreen() == MainWindow::Login; }));
    // A box could also open shortly after the screen changed; the wait gives it time to do so.
    QTest::qWait(200);

    EXPECT_TRUE(watcher.seen().empty());
    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Session expired, redirecting to login"));
    // The failed refresh ends the step before the server is asked about access.
    EXPECT_EQ(requestsTo("/api/servers/s1/access"), 0u);
    EXPECT_EQ(requestsTo("/api/servers/"), listFetches);
    EXPECT_FALSE(log.mentions("Starting install"));
}

namespace {

// Access tokens that the pack host honours for a short while only, each fresh one from the
// service's refresh answer.
class ShortLivedTokens {
public:
    // Long enough for a file to be requested with a fresh token, yet shorter than the install in
    // the test below.
    static constexpr auto kLifetime = std::chrono::seconds(2);

    // Entries are never removed, so the map's size numbers the tokens without repeats:
    // acc-short-1, acc-short-2 and so on. The lock lets the service and the pack host call in from
    // different threads.
    std::string issue() {
        std::lock_guard lock(m_mutex);
        const std::string token = "acc-short-" + std::to_string(m_expiry.size() + 1);
        m_expiry[token] = std::chrono::steady_clock::now() + kLifetime;
        return token;
    }
    bool valid(const std::string& token) {
        std::lock_guard lock(m_mutex);
        const auto found = m_expiry.find(token);
        // An expired token stays in the map but is refused, as is one that was never issued. The
        // steady clock keeps a change of the system time from shifting the end of a token's life.
        return found != m_expiry.end() && std::chrono::steady_clock::now() < found->second;
    }
    std::size_t issued() {
        std::lock_guard lock(m_mutex);
        return m_expiry.size();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_expiry;
};

} // namespace

// The pack host checks the token on the requests it serves, so an install that kept the token it
// began with would fail after two seconds.
TEST_F(AppPlayTest, AnInstallThatOutlastsTheTokenCompletes) {
    // A token of two seconds is always within the minute in which the launcher refreshes, so
    // each file that asks when it starts gets a fresh one; a slow line makes the install take
    // longer than one token lives.
    ShortLivedTokens tokens;
    // The launcher is told the expiry in wall-clock seconds, while the host checks its own steady
    // clock; both count the same two seconds.
    const auto expiresAt = [] {
        return nowSeconds() + std::chrono::seconds(ShortLivedTokens::kLifetime).count();
    };
    // Builds a new answer for each request, where a fixed answer would hand out the same token
    // again and again.
    service.answerEach("POST", "/api/auth/login",
                       [&] { return std::pair(200, loginAnswer(tokens.issue(), expiresAt())); });
    service.answerEach("POST", "/api/auth/refresh",
                       [&] { return std::pair(200, tokensAnswer(tokens.issue(), expiresAt())); });
    // Two at a time, with nine files counting the jar and 700 ms for each, makes five rounds or
    // about 3500 ms, well over the 2000 ms of one token.
    config::Config::instance().maxConcurrentDownloads = 2;
    test::PackHost::Files extra;
    for (int i = 0; i < 8; ++i) {
        // Each file gets its own length and letter, from 1000 times "a" to 1007 times "h", so that
        // two swapped files would be noticed.
        extra["data/part-" + std::to_string(i) + ".bin"] = std::string(1000 + i, char('a' + i));
    }
    publishProbeWith("s1", extra);
    packs.requireToken([&](const std::string& token) { return tokens.valid(token); });
    packs.delayFiles(std::chrono::milliseconds(700));
    signInWith({probeServer("s1")});
    QElapsedTimer install;
    install.start();

    play(0);
    // Also ends when the install fails, so that a failure is reported at once and not after the
    // full waiting time.
    ASSERT_TRUE(waitFor([&] { return startedGames() == 1 || log.mentions("Install failed"); },
                        kGameWaitMs));

    EXPECT_FALSE(log.mentions("Install failed")) << log.messages().back();
    EXPECT_GT(install.elapsed(), std::chrono::milliseconds(ShortLivedTokens::kLifetime).count());
    for (const auto& [path, content] : extra) {
        EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / path), content) << path;
    }
    // The sign-in accounts for one token, so at least three refreshes took place on the way.
    EXPECT_GT(tokens.issued(), 3u);
    waitForTheList();
}

// The first attempt fails because of a single file. What it did fetch has to stay in staging and
// be used by the second attempt.
TEST_F(AppPlayTest, ASecondAttemptAfterAFailedOneFetchesOnlyWhatStagingLacks) {
    const test::PackHost::Files extra = {{"config/a.txt", "alpha"}, {"config/b.txt", "beta"}};
    publishProbeWith("s1", extra);
    // The host does not deliver this one file, while the jar and the other file arrive as usual.
    packs.withhold("s1", "config/b.txt", true);
    signInWith({probeServer("s1")});

    play(0);
    ASSERT_TRUE(waitFor([&] { return shows(downloadScreen(), "Обновление не удалось"); }));
    EXPECT_TRUE(shows(downloadScreen(), "Установка не удалась: Download failed for some files"));
    click(downloadScreen(), "Назад");
    packs.withhold("s1", "config/b.txt", false);
    playUntilStarted(0);
    waitForTheList();

    // The jar and config/a.txt were asked for once over both attempts; only the withheld file was
    // asked for again.
    EXPECT_EQ(packs.requestsFor("s1", kJar), 1u);
    EXPECT_EQ(packs.requestsFor("s1", "config/a.txt"), 1u);
    EXPECT_EQ(packs.requestsFor("s1", "config/b.txt"), 2u);
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / kJar), ProbeGame::jar());
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / "config/b.txt"), "beta");
}

// Tells three endings apart: an exit code other than 0, a death by signal and a normal end, which
// leaves the usual number of servers in the status line.
TEST_F(AppPlayTest, AGameThatEndsWithAnErrorSaysSoInTheListsStatusLine) {
    struct Case {
        std::string id;
        nlohmann::json jvmArgs;
        QString status;
        bool crashLine;
    };
    const std::vector<Case> cases = {
        {"badoption", {"-XX:+NoSuchLauncherOption"}, "Игра завершилась с ошибкой (код 1)", false},
        {"crash", {"-Dprobe.kill=KILL"}, "Игра завершилась аварийно (код 9)", true},
        {"clean", nlohmann::json::array(), "Доступно серверов: 3", false},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        publishProbePack(c.id, {{"jvm_args", c.jvmArgs}, {"game_args", nlohmann::json::array()}});
        ids.push_back(c.id);
    }
    signInWithAccessTo(ids);
    for (std::size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.id);
        log.clear();

        playUntilStarted(static_cast<int>(row));
        waitForTheList();

        EXPECT_TRUE(shows(listScreen(), c.status)) << log.messages().back();
        // Compared with the expected value in both directions: the crash line must be there for
        // the killed game and must be absent for the other two.
        EXPECT_EQ(log.has(spdlog::level::warn, "Minecraft exited with error: Process crashed"),
                  c.crashLine);
    }
}

// A double click as a player makes it: the screen switches under the pointer after the first
// click, and the second lands on the button that now stands there.
TEST_F(AppPlayTest, ADoubleClickOnPlayPlaysAndADoubleClickOnCancelStaysOnTheList) {
    publishProbe("s1", true);
    // Keeps the install from finishing, so that the download screen with its cancel button is
    // still there when the second click lands.
    packs.stall("s1", kJar);
    signInWith({probeServer("s1")});
    // The clicks depend on what lies under the pointer, so the window has to be on the screen
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    const auto buttonOn = [](QWidget* screen, const char* text) {
        for (QAbstractButton* button : screen->findChildren<QAbstractButton*>()) {
            if (button->text() == QString::fromUtf8(text)) {
                return button;
            }
        }
        // The cast gives both returns the same type, which the lambda needs to deduce its result.
        return static_cast<QAbstractButton*>(nullptr);
    };

    test::doubleClickAsAPlayer(buttonOn(listScreen(), "Играть"));
    ASSERT_TRUE(waitFor([&] { return packs.requestsFor("s1", kJar) == 1; }))
        << log.messages().back();
    EXPECT_EQ(currentScreen(), MainWindow::Download) << "the second click cancelled";

    test::doubleClickAsAPlayer(buttonOn(downloadScreen(), "Отмена"));
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    // Time for a second play to send its access request, which the count below would reveal.
    QTest::qWait(300);
    EXPECT_EQ(currentScreen(), MainWindow::ServerList) << "the second click played again";
    EXPECT_EQ(service.requestsTo("/api/servers/s1/access").size(), 1u);

    packs.releaseStalls();
    // This time nothing is held back, so the second click comes as the launch goes ahead. It must
    // neither cancel the play nor kill the game.
    test::doubleClickAsAPlayer(buttonOn(listScreen(), "Играть"));
    ASSERT_TRUE(waitFor([&] { return startedGames() == 1; }, kGameWaitMs)) << log.messages().back();
    QTest::qWait(300);
    EXPECT_FALSE(log.mentions("Killing Minecraft process"));
    release("s1");
    waitForTheList();
    EXPECT_TRUE(log.has("Minecraft process exited with code 0"));
}

// A second launcher on the same data folder holds the instance: a play here ends at once with
// the failure and leaves the instance as it was, until the other dies and its lock with it.
TEST_F(AppPlayTest, APlayOnAnInstanceAnotherLauncherHoldsTouchesNothingUntilTheOtherIsGone) {
    // The first play installs the instance, so there is something that the blocked play could
    // damage.
    publishProbeWith("s1", {{"config/a.txt", "alpha"}});
    signInWith({probeServer("s1")});
    playUntilStarted(0);
    waitForTheList();
    // A newer pack, which a play would install.
    publishProbeWith("s1", {{"config/a.txt", "alpha 2"}});
    // A separate process takes the lock, as a second launcher would; once it is killed, the system
    // releases the lock.
    test::LockHoldingProcess other(Paths::instanceLockPath("s1"));
    ASSERT_TRUE(other.tookTheLock());
    // Taken when the lock is already held, just before the play, and compared below by content and
    // modification time.
    const auto before = filesIn(Paths::instanceDir("s1"));
    log.clear();

    play(0);

    ASSERT_TRUE(waitFor([&] { return shows(downloadScreen(), "Обновление не удалось"); }));
    EXPECT_TRUE(shows(downloadScreen(), "Установка не удалась: уже идёт другая установка"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "Instance s1 is in use by another install or game"));
    EXPECT_FALSE(log.mentions("Starting install"));
    // The one request comes from the first install; the blocked play did not get as far as
    // fetching the newer file.
    EXPECT_EQ(packs.requestsFor("s1", "config/a.txt"), 1u);
    EXPECT_EQ(filesIn(Paths::instanceDir("s1")), before);
    EXPECT_EQ(startedGames(), 0);
    click(downloadScreen(), "Назад");

    other.kill();
    // The lock file stays behind after its holder is gone. Its presence alone must not stop the
    // next play; only a lock held on it may.
    ASSERT_TRUE(fs::exists(Paths::instanceLockPath("s1")));
    playUntilStarted(0);
    waitForTheList();
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / "config/a.txt"), "alpha 2");
}

// The launcher holds its instance for as long as the game runs there, and the game does not
// hold it on its own, so a launcher that dies leaves no lock behind in a game.
TEST_F(AppPlayTest, TheInstanceStaysLockedWhileItsGameRunsAndNotByTheGame) {
    publishProbe("s1", true);
    signInWith({probeServer("s1")});
    const fs::path lockFile = Paths::instanceLockPath("s1");

    playUntilStarted(0);

    // A second process tries for the lock and must fail, as the launcher holds it. The object is a
    // temporary, so it is gone by the next line.
    EXPECT_FALSE(test::LockHoldingProcess(lockFile).tookTheLock());
    // Needed before the next check: for a process id of 0 holdsOpen finds nothing and returns
    // false, which would pass without proving a thing.
    ASSERT_GT(lastGamePid(), 0);
    // An open descriptor inherited by the game would keep the lock alive after the launcher had
    // died.
    EXPECT_FALSE(holdsOpen(lastGamePid(), lockFile));
    release("s1");
    waitForTheList();
    EXPECT_TRUE(test::LockHoldingProcess(lockFile).tookTheLock());
}

// Another launcher is installing the runtime the pack needs: this one waits, the window still
// showing the runtime step, and then starts the game with what the other installed.
TEST_F(AppPlayTest, APlayWaitsForTheRuntimeAnotherLauncherInstallsAndStartsTheGameWithIt) {
    // No digest: this launcher would refuse to download it, so only the other's install serves.
    config::Config::instance().javaDistributions = {
        {"rt-93", platform::kOSName, platform::kArchName, 93, "", "", "tar.gz", "bin/java"}};
    publishProbe("s1", false, 93);
    signInWith({probeServer("s1")});
    const fs::path java = Paths::javaDir() / "rt-93" / "bin" / "java";
    // JAVA_HOME has to name a JDK here; its java does the real work behind the runtime that the
    // other process installs.
    const fs::path jdkJava = fs::path(std::getenv("JAVA_HOME")) / "bin" / "java";
    // Stands for the other launcher. It reports 'L' once it has the lock or 'F' if it could not
    // take it, waits for 'g', and only then puts the runtime in place.
    test::ForkedChild other([&](test::ForkedChild& self) {
        std::error_code error;
        // Held in a local variable, so the lock lasts through the install below and ends with this
        // function or its process.
        const auto lock = platform::FileLock::tryTake(Paths::javaDir() / "rt-93.lock", error);
        self.report(lock ? 'L' : 'F');
        if (self.await() != 'g') {
            return 1;
        }
        fs::create_directories(java.parent_path());
        // The installed "runtime" is a small script that hands all its arguments to the real java,
        // so the game can truly run with it.
        std::ofstream(java) << "#!/bin/sh\nexec '" << jdkJava.string() << "' \"$@\"\n";
        fs::permissions(java, fs::perms(0755));
        return 0;
    });
    // The play may start only after the lock is taken; otherwise the launcher would find it free
    // and have nothing to wait for.
    ASSERT_EQ(other.receive(), 'L');
    bool runtimeStepShown = false;
    QTimer watch;
    // Runs inside the event loop that playUntilStarted keeps turning. It lets the other process go
    // on only once the launcher has logged that it is waiting, so the order of events does not
    // depend on timing.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (log.mentions("Waiting for another launcher to finish installing Java rt-93")) {
            // Stopped first, so that 'g' is sent a single time.
            watch.stop();
            runtimeStepShown = currentScreen() == MainWindow::Download &&
                               shows(downloadScreen(), "Проверка Java...");
            other.send('g');
            // Returns when the other process has ended, with the runtime complete and the lock
            // gone.
            other.wait();
        }
    });
    watch.start(20);

    playUntilStarted(0);
    waitForTheList();

    // Stays false if the launcher never waited, or if it waited without showing the runtime step.
    EXPECT_TRUE(runtimeStepShown);
    EXPECT_TRUE(log.has(spdlog::level::info, "Found local Java 93: " + java.string()));
    EXPECT_TRUE(log.has("Minecraft process exited with code 0"));
}
