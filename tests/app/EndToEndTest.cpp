#include "app/App.h"
#include "app/Logging.h"
#include "config/Config.h"
#include "core/FileVerifier.h"
#include "platform/LinuxTokenStore.h"
#include "platform/Paths.h"
#include "support/AimedClicks.h"
#include "support/LocalServiceProcess.h"
#include "support/LogText.h"
#include "support/ModalWatcher.h"
#include "support/ScopedConfig.h"
#include "support/TempDir.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <spdlog/spdlog.h>

using namespace qel;
using nlohmann::json;
using platform::Paths;
using test::digestsByPath;
using test::linesOf;
using test::LocalServiceProcess;
using test::occurrences;
using ui::MainWindow;
namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "demo";
constexpr const char* kOpenServerName = "Демо-сервер";
constexpr const char* kClosedServerName = "Закрытый сервер";
constexpr const char* kClosedReason = "Сервер открыт только для участников закрытого теста";
constexpr const char* kPlayer = "DemoPlayer";
constexpr const char* kFactsFile = "demo-game-facts.txt";
constexpr int kStepTimeoutMs = 30000;
constexpr int kDoubleClickGapMs = 120;
// Slow enough that the download screen shows several steps, fast enough for a short test.
const std::vector<std::string> kServiceOptions = {"--small-pack", "--game-seconds", "1",
                                                  "--rate-limit", "256"};

// The launcher as a player meets it: the real controller and window in this process, the local
// service as a child process started the way scripts/run.sh starts it, the real keyring, the
// real log file and the real JVM. Each run of the launcher is a new controller.
class EndToEndTest : public ::testing::Test {
protected:
    EndToEndTest() {
        clearKeyring();
        app::Logging::setup(Paths::currentLogFile());
    }

    ~EndToEndTest() override {
        m_app.reset();
        app::Logging::shutdown();
        clearKeyring();
    }

    void clearKeyring() {
        m_keyring.remove("auth_tokens");
        m_keyring.remove("user_profile");
    }

    // Starts the service and points the data folder's config.json at it, as the script does.
    void startService(std::vector<std::string> options) {
        // Ends the old process before the new one starts, as both use the same service data
        // folder. Assigning alone would start the new one while the old still ran.
        m_service.reset();
        m_service = std::make_unique<LocalServiceProcess>(options, m_serviceData.path());
        ASSERT_TRUE(m_service->started()) << m_service->output();
        if (m_service->output().find("no demo game jar") != std::string::npos) {
            // Leaves only this helper, not the test; the test has to look at IsSkipped()
            // afterwards.
            GTEST_SKIP() << "no JDK found at build time (install default-jdk-headless)";
        }
        m_passwords.insert(m_service->password());
        // The stream is a temporary, so the file is closed and complete before load() reads it in
        // the next statement.
        std::ofstream(Paths::configFilePath())
            << json{{"endpoints", {{"base_url", m_service->baseUrl()}}}}.dump(2);
        ASSERT_TRUE(config::Config::instance().load(Paths::configFilePath()));
    }

    void startLauncher() {
        // The old controller has to go before the new one comes; with two windows alive, window()
        // could return the wrong one.
        m_app.reset();
        m_app = std::make_unique<app::App>();
        m_app->init();
        ASSERT_TRUE(window());
        // The steps that follow send real mouse and key events, so the window has to be on screen
        // first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    }

    // Searches all top-level widgets, as the fixture has no handle of its own on the window.
    // Returns null if there is none, which startLauncher checks before anything else uses it.
    MainWindow* window() const {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* main = qobject_cast<MainWindow*>(widget)) {
                return main;
            }
        }
        return nullptr;
    }
    int screen() const { return window()->findChild<QStackedWidget*>()->currentIndex(); }
    QWidget* listScreen() const { return window()->serverListScreen(); }

    static bool shows(const QWidget* root, const QString& text) {
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            // Asks whether the label would show if the root did, so an error line that is itself
            // hidden does not count even when its text matches.
            if (label->isVisibleTo(root) && label->text() == text) {
                return true;
            }
        }
        return false;
    }
    // Compares the whole text and does not ask whether the button is visible or enabled. Returns
    // null if none matches, so callers assert before they click.
    static QAbstractButton* button(const QWidget* root, const QString& text) {
        for (QAbstractButton* candidate : root->findChildren<QAbstractButton*>()) {
            if (candidate->text() == text) {
                return candidate;
            }
        }
        return nullptr;
    }

    static void typeInto(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        // Select all and delete first. Otherwise the second sign-in would add the right password
        // behind the mistyped one, and the e-mail behind itself.
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }

    void signIn(const std::string& password) {
        QWidget* login = window()->loginScreen();
        // Keeps the mistyped password too, as a failed sign-in must not leave it in the log
        // either.
        m_passwords.insert(password);
        for (QLineEdit* edit : login->findChildren<QLineEdit*>()) {
            // The two fields are told apart by their echo mode, not by their order on the screen.
            const bool secret = edit->echoMode() == QLineEdit::Password;
            typeInto(edit, QString::fromStdString(secret ? password : m_service->email()));
        }
        QAbstractButton* signInButton = button(login, "Войти");
        ASSERT_TRUE(signInButton);
        QTest::mouseClick(signInButton, Qt::LeftButton);
    }

    void selectServer(const QString& name) {
        auto* list = listScreen()->findChild<QListWidget*>();
        for (int row = 0; row < list->count(); ++row) {
            // The separator is part of the comparison, so a server whose name merely begins with
            // the wanted one is not taken.
            if (list->item(row)->text().startsWith(name + "  —")) {
                // Clicks where the row is drawn, as a player would, then makes sure that the click
                // really selected it.
                const QRect place = list->visualItemRect(list->item(row));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, place.center());
                ASSERT_EQ(list->currentRow(), row);
                return;
            }
        }
        FAIL() << "no server row " << name.toStdString();
    }

    // Twice: a double click whose second click the event loop, blocked by the play road's
    // steps, finds queued.
    void clickPlay(bool twice = false) {
        QAbstractButton* play = button(listScreen(), "Играть");
        ASSERT_TRUE(play);
        ASSERT_TRUE(play->isEnabled());
        if (twice) {
            m_secondClick = test::doubleClickWithTheSecondQueued(play, kDoubleClickGapMs);
        } else {
            test::clickAsAPlayer(play);
        }
    }

    // Plays the open server until the window is back on the list; answers the download
    // screen's file counts in the order they showed, and checks that the window was hidden
    // while the game ran.
    std::vector<QString> playOpenServer(bool doubleClick = false) {
        const fs::path facts = Paths::instanceDir(kServer) / kFactsFile;
        std::error_code ignored;
        fs::remove(facts, ignored);
        selectServer(kOpenServerName);
        clickPlay(doubleClick);

        const QRegularExpression fileCount(R"(^\d+/\d+ файлов \(\d+ ошибок\)$)");
        std::vector<QString> counts;
        const bool gameWroteFacts = QTest::qWaitFor(
            [&] {
                for (const QLabel* label : window()->downloadScreen()->findChildren<QLabel*>()) {
                    if (fileCount.match(label->text()).hasMatch() &&
                        (counts.empty() || counts.back() != label->text())) {
                        counts.push_back(label->text());
                    }
                }
                return fs::exists(facts);
            },
            kStepTimeoutMs);
        EXPECT_TRUE(gameWroteFacts) << logText();
        EXPECT_FALSE(window()->isVisible()) << "the window shows while the game runs";
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return window()->isVisible() && screen() == MainWindow::ServerList; },
            kStepTimeoutMs))
            << logText();
        return counts;
    }

    std::string logText() const {
        // Lines may still sit in the logger's buffer, and reading the file without a flush could
        // miss the latest ones.
        spdlog::default_logger()->flush();
        return test::readFile(Paths::currentLogFile());
    }

    json localManifest() const {
        return json::parse(test::readFile(Paths::instanceManifestPath(kServer)));
    }

    // The tokens that the launcher keeps now, to look for them in the log later.
    void rememberKeyringTokens() {
        const auto stored = m_keyring.retrieve("auth_tokens");
        ASSERT_TRUE(stored);
        const json tokens = json::parse(*stored);
        for (const char* key : {"access_token", "refresh_token"}) {
            ASSERT_FALSE(tokens.at(key).get<std::string>().empty());
            // A set keeps equal tokens once, so a run that goes on with the same session adds
            // nothing.
            m_tokens.insert(tokens.at(key));
        }
    }

    void firstRun();
    void secondRun();
    void updateRun();

    test::ScopedConfig m_savedConfig;
    test::TempDataDir m_data;
    test::TempDir m_serviceData;
    platform::LinuxTokenStore m_keyring;
    std::unique_ptr<LocalServiceProcess> m_service;
    std::set<std::string> m_passwords;
    std::set<std::string> m_tokens;
    std::jthread m_secondClick;
    std::unique_ptr<app::App> m_app; // last, so it goes before what it talks to
};

// Sign-in with a typo first, the list, the refused server, the install with its progress (played
// with a double click, whose second click lands on "Отмена" and is not taken), Java from the
// system, the game with the window hidden, and back.
void EndToEndTest::firstRun() {
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    ASSERT_EQ(screen(), MainWindow::Login);

    ASSERT_NO_FATAL_FAILURE(signIn(m_service->password() + "-typo"));
    EXPECT_EQ(screen(), MainWindow::Login);
    EXPECT_TRUE(shows(window()->loginScreen(), "Неверный e-mail или пароль"));

    ASSERT_NO_FATAL_FAILURE(signIn(m_service->password()));
    ASSERT_EQ(screen(), MainWindow::ServerList) << logText();
    EXPECT_TRUE(shows(listScreen(), "Демо Игрок"));
    EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 2"));
    ASSERT_NO_FATAL_FAILURE(rememberKeyringTokens());

    {
        test::ModalWatcher okOnEveryBox([](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_TRUE(box);
            box->button(QMessageBox::Ok)->click();
        });
        ASSERT_NO_FATAL_FAILURE(selectServer(kClosedServerName));
        ASSERT_NO_FATAL_FAILURE(clickPlay());
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows(listScreen(), "Доступ запрещён"); },
                                    kStepTimeoutMs));
        ASSERT_EQ(okOnEveryBox.seen().size(), 1u);
        EXPECT_EQ(okOnEveryBox.seen()[0].title, "Доступ запрещён");
        EXPECT_EQ(okOnEveryBox.seen()[0].text, kClosedReason);
        EXPECT_EQ(screen(), MainWindow::ServerList);
    }

    const std::vector<QString> counts = playOpenServer(/*doubleClick=*/true);
    const std::size_t files = localManifest().at("files").size();
    const QString all = QString::number(files);
    ASSERT_FALSE(counts.empty()) << "no download progress shown";
    EXPECT_GE(counts.size(), 3u)
        << "the progress view skipped straight to the end: "
        << QStringList(counts.begin(), counts.end()).join(", ").toStdString();
    EXPECT_EQ(counts.back(), all + "/" + all + " файлов (0 ошибок)");
    for (std::size_t i = 1; i < counts.size(); ++i) {
        EXPECT_LT(counts[i - 1].section('/', 0, 0).toInt(), counts[i].section('/', 0, 0).toInt())
            << "the finished count went back";
    }

    const std::string log = logText();
    EXPECT_EQ(occurrences(log, "Need to download " + std::to_string(files) + " files for demo"), 1);
    EXPECT_EQ(occurrences(log, "Found system Java 17 at "), 1) << log;
    EXPECT_EQ(occurrences(log, "Minecraft process exited with code 0"), 1) << log;

    // The game's own report of how it was started.
    const fs::path instance = Paths::instanceDir(kServer);
    const std::vector<std::string> facts = linesOf(test::readFile(instance / kFactsFile));
    const auto has = [&](const std::string& line) {
        return std::find(facts.begin(), facts.end(), line) != facts.end();
    };
    const auto follows = [&](const std::string& option, const std::string& value) {
        const auto at = std::find(facts.begin(), facts.end(), "arg: " + option);
        return at != facts.end() && at + 1 != facts.end() && *(at + 1) == "arg: " + value;
    };
    EXPECT_TRUE(has("jvm_arg: -Xms512m"));
    EXPECT_TRUE(has("jvm_arg: -Xmx1024m"));
    EXPECT_TRUE(has(std::string("jvm_arg: -Dqel.demo.player=") + kPlayer));
    EXPECT_TRUE(follows("--username", kPlayer));
    EXPECT_TRUE(follows("--version", "1.20.1"));
    EXPECT_TRUE(follows("--assetIndex", "1.20.1"));
    EXPECT_TRUE(follows("--gameDir", instance.string()));
    EXPECT_TRUE(has("access_token_set: true"));
    EXPECT_TRUE(has("working_dir: " + instance.string()));
}

// The service restarts as scripts/run.sh restarts it, with the same account; the session comes
// back from the keyring: no sign-in, and the installed pack needs nothing. A double click on
// "Играть" plays: the second click lands on "Отмена" and is not taken.
void EndToEndTest::secondRun() {
    const std::string password = m_service->password();
    ASSERT_EQ(m_service->stop(SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(startService(kServiceOptions));
    EXPECT_EQ(m_service->password(), password);
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    EXPECT_EQ(screen(), MainWindow::ServerList);
    EXPECT_TRUE(shows(listScreen(), "Демо Игрок"));

    const std::vector<QString> counts = playOpenServer(/*doubleClick=*/true);
    EXPECT_TRUE(counts.empty()) << "downloads for an installed pack";
    EXPECT_EQ(occurrences(m_service->output(), "POST /api/auth/login "), 0);
    const std::string log = logText();
    EXPECT_EQ(occurrences(log, "Session restored, going to server list"), 1);
    EXPECT_EQ(occurrences(log, "All files up to date for demo"), 1) << log;
    EXPECT_EQ(occurrences(log, "Minecraft process exited with code 0"), 2);
    EXPECT_EQ(occurrences(log, "Killing Minecraft process"), 0);
    ASSERT_NO_FATAL_FAILURE(rememberKeyringTokens());
}

// The service starts afresh with the next pack version: its sessions are gone, so the launcher
// asks for a sign-in, then updates the pack and keeps what the player made.
void EndToEndTest::updateRun() {
    const json before = localManifest();
    const fs::path instance = Paths::instanceDir(kServer);
    const fs::path playerFile = instance / "saves" / "Мой мир" / "level.dat";
    fs::create_directories(playerFile.parent_path());
    std::ofstream(playerFile) << "the player's world";
    ASSERT_EQ(m_service->stop(SIGTERM), 0);
    std::vector<std::string> options = kServiceOptions;
    options.insert(options.end(), {"--pack-version", "2", "--reset"});
    ASSERT_NO_FATAL_FAILURE(startService(options));

    ASSERT_NO_FATAL_FAILURE(startLauncher());
    ASSERT_EQ(screen(), MainWindow::Login);
    ASSERT_NO_FATAL_FAILURE(signIn(m_service->password()));
    ASSERT_EQ(screen(), MainWindow::ServerList);
    ASSERT_NO_FATAL_FAILURE(rememberKeyringTokens());
    const std::vector<QString> counts = playOpenServer();
    EXPECT_FALSE(counts.empty());

    const json after = localManifest();
    EXPECT_NE(before.at("version"), after.at("version"));
    const auto oldFiles = digestsByPath(before);
    const auto newFiles = digestsByPath(after);
    int dropped = 0, changedOrAdded = 0;
    for (const auto& [path, digest] : oldFiles) {
        if (!newFiles.count(path)) {
            ++dropped;
            EXPECT_FALSE(fs::exists(instance / path)) << path << " was dropped from the pack";
        }
    }
    for (const auto& [path, digest] : newFiles) {
        const auto old = oldFiles.find(path);
        changedOrAdded += old == oldFiles.end() || old->second != digest;
        EXPECT_EQ(core::FileVerifier::sha256File(instance / path), digest) << path;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(changedOrAdded, 0);
    EXPECT_EQ(test::readFile(playerFile), "the player's world");
    EXPECT_TRUE(fs::exists(instance / kFactsFile));
    const std::string log = logText();
    EXPECT_EQ(occurrences(log, "Profile fetch failed (status=401), clearing session"), 1);
    EXPECT_EQ(
        occurrences(log, "Need to download " + std::to_string(changedOrAdded) + " files for demo"),
        1)
        << log;
}

} // namespace

TEST_F(EndToEndTest, SignInPlayRestoreTheSessionAndUpdateThePack) {
    ASSERT_NO_FATAL_FAILURE(startService(kServiceOptions));
    // A skip is not a failure, so the macro above lets it pass and the test has to leave by
    // itself.
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(firstRun());
    ASSERT_NO_FATAL_FAILURE(secondRun());
    ASSERT_NO_FATAL_FAILURE(updateRun());
    // The controller is gone before the log is read, so what it writes while closing is searched
    // as well.
    m_app.reset();

    const std::string log = logText();
    for (const std::string& password : m_passwords) {
        EXPECT_EQ(occurrences(log, password), 0) << "a password in the log";
    }
    for (const std::string& token : m_tokens) {
        EXPECT_EQ(occurrences(log, token), 0) << "a token in the log";
    }
    // Two tokens from the first sign-in, none new from the restored session, two from the sign-in
    // after the restart: 2 + 0 + 2 = 4.
    EXPECT_EQ(m_tokens.size(), 4u)
        << "the restored session kept its tokens; the update run has new";
}

// Tokens that live two seconds and a slow line: the install takes longer than any one token
// lives, and still completes, since each file asks for a token as it starts.
TEST_F(EndToEndTest, AnInstallThatOutlastsTheTokenLifetimeCompletes) {
    constexpr int kTokenSeconds = 2;
    ASSERT_NO_FATAL_FAILURE(
        startService({"--small-pack", "--game-seconds", "1", "--rate-limit", "64",
                      "--token-lifetime", std::to_string(kTokenSeconds)}));
    if (IsSkipped()) {
        return;
    }
    // A token this short is refreshed at every use, and each refresh ends the one before; one
    // file at a time, so that none is still on its way with a token that a later one ended.
    config::Config::instance().maxConcurrentDownloads = 1;
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    ASSERT_NO_FATAL_FAILURE(signIn(m_service->password()));
    ASSERT_EQ(screen(), MainWindow::ServerList) << logText();
    QElapsedTimer install;
    install.start();

    const std::vector<QString> counts = playOpenServer();

    const std::string log = logText();
    EXPECT_EQ(occurrences(log, "Install failed"), 0) << log;
    EXPECT_EQ(occurrences(m_service->output(), " 401\n"), 0) << m_service->output();
    EXPECT_GT(install.elapsed(), kTokenSeconds * 1000) << "the install was quicker than a token";
    EXPECT_EQ(occurrences(log, "Minecraft process exited with code 0"), 1) << log;
    const json manifest = localManifest();
    for (const auto& [path, digest] : digestsByPath(manifest)) {
        EXPECT_EQ(core::FileVerifier::sha256File(Paths::instanceDir(kServer) / path), digest)
            << path;
    }
    EXPECT_FALSE(counts.empty());
}

// README command 1's wiring with the built executable itself: the config.json that the script
// writes into the data folder is what takes the launcher to the local service.
TEST(BuiltLauncherTest, ReachesTheServiceNamedInItsDataFolderConfig) {
    LocalServiceProcess service(kServiceOptions);
    ASSERT_TRUE(service.started()) << service.output();
    test::TempDir data;
    const fs::path config = data.write(
        "didoraruruz/config.json", json{{"endpoints", {{"base_url", service.baseUrl()}}}}.dump(2));

    QProcess launcher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child looks for its configuration below this folder, so the file written above is the
    // one it finds.
    environment.insert("XDG_DATA_HOME", QString::fromStdString(data.path().string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    launcher.setProcessEnvironment(environment);
    // Puts both output streams into one, so readAll() at the end gets the log whichever stream it
    // went to.
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(DIDORARURUZ_EXECUTABLE, {});
    ASSERT_TRUE(launcher.waitForStarted());
    // Two requests are awaited, the version gate and the health check behind it, each answered
    // with 200.
    const bool reached = QTest::qWaitFor(
        [&] {
            const std::string output = service.output();
            return output.find("GET /api/launcher/check 200") != std::string::npos &&
                   output.find("GET /api/health/ 200") != std::string::npos;
        },
        kStepTimeoutMs);
    // The launcher would stay open on its first screen, so it is stopped from here. The result is
    // checked only afterwards, so the process ends in either case.
    launcher.terminate();
    launcher.waitForFinished();
    EXPECT_TRUE(reached) << service.output();

    // The console, since the log file may not be flushed when the process is stopped.
    const std::string log = launcher.readAll().toStdString();
    EXPECT_NE(log.find("Config loaded from " + config.string()), std::string::npos) << log;
}
