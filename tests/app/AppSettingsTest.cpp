#include "core/FileVerifier.h"
#include "platform/Paths.h"
#include "support/LockHoldingProcess.h"
#include "support/ModalWatcher.h"
#include "support/ProbeAppHarness.h"
#include "support/ProbeGame.h"
#include "support/UrlOpenRecorder.h"
#include "ui/DownloadScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"
#include "ui/SettingsDialog.h"

#include <QApplication>
#include <QLabel>
#include <QSpinBox>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

using namespace qel;
using platform::Paths;
using test::clickButton;
using test::ModalWatcher;
using test::ProbeAppHarness;
using test::ProbeGame;
using ui::MainWindow;
namespace fs = std::filesystem;

namespace {

// What the settings dialog showed when it opened.
struct DialogView {
    QString title;
    // The numbers start at -1, which none of the tests expects, so a view that was never filled
    // fails its comparisons.
    int minValue = -1;
    int maxValue = -1;
    // The range of the maximum box alone. Its lower end follows the stored minimum: 512 at first,
    // 1024 once that is stored.
    int rangeMin = -1;
    int rangeMax = -1;
    std::vector<QString> labels;
};

// What is typed into the dialog's memory boxes; a box without a value keeps its own.
struct MemoryEntry {
    std::optional<int> minMb = std::nullopt;
    std::optional<int> maxMb = std::nullopt;
};

class AppSettingsTest : public ProbeAppHarness {
protected:
    // Sets answers only. Signing in is left to the tests, so the list they ask for already holds
    // s1 with its access.
    void SetUp() override {
        answerServers({serverEntry("s1", 4096, packs.manifestUrl("s1"))});
        allowAccess("s1");
    }

    // Opens the settings from the server list; the action runs on the open dialog with its
    // two memory boxes (minimum, maximum).
    DialogView openSettings(const std::function<void(QWidget*, QSpinBox*, QSpinBox*)>& action) {
        DialogView view;
        // Has to exist before the click below, which comes back only once the dialog has closed.
        ModalWatcher watcher([&](QWidget* modal) {
            const auto spins = modal->findChildren<QSpinBox*>();
            // The boxes are told apart by their order alone, minimum first. A failure here leaves
            // just this lambda: the action does not run and the view keeps its defaults.
            ASSERT_EQ(spins.size(), 2);
            view.title = modal->windowTitle();
            view.minValue = spins[0]->value();
            view.maxValue = spins[1]->value();
            view.rangeMin = spins[1]->minimum();
            view.rangeMax = spins[1]->maximum();
            for (const QLabel* label : modal->findChildren<QLabel*>()) {
                view.labels.push_back(label->text());
            }
            action(modal, spins[0], spins[1]);
        });
        click(window()->serverListScreen(), "Настройки");
        // One dialog came up and none is left, so each action has to close the dialog itself.
        EXPECT_EQ(watcher.seen().size(), 1u);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        return view;
    }

    // Opens the settings, types the memory (the minimum first) and presses the button.
    DialogView pressInSettings(const QString& button, const MemoryEntry& entry = {}) {
        return openSettings([&](QWidget* dialog, QSpinBox* min, QSpinBox* max) {
            // An absent value leaves the box untouched: with {.maxMb = 8192} the minimum stays at
            // the 512 it opened with.
            if (entry.minMb) {
                min->setValue(*entry.minMb);
            }
            if (entry.maxMb) {
                max->setValue(*entry.maxMb);
            }
            click(dialog, button);
        });
    }

    // Signs in and plays s1 once, which installs its pack.
    void playOnce() {
        // A failed assertion leaves only this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_FALSE(ProbeGame::jar().empty()) << "no JDK found (install default-jdk-headless)";
        publishProbePack("s1", {{"game_args", {"--go"}}});
        signInToTheList();
        selectRow(0);
        clickPlay();
        waitForTheListAfterGame(1);
    }

    // Counts over the log so far, so the number adds up: 1 after playOnce, 2 after a repair that
    // starts the game.
    int gamesEnded() const { return log.count("Minecraft process exited with code 0"); }

    void waitForTheListAfterGame(int games) {
        // Waits for both, as the exit line alone does not say that the list is back. The count
        // must match exactly, so one game too many runs into the timeout.
        ASSERT_TRUE(waitFor([&] { return gamesEnded() == games && listIsBack(); }, kGameWaitMs));
    }

    fs::path configFile() const { return Paths::configFilePath(); }
};

} // namespace

TEST_F(AppSettingsTest, AcceptingStoresTheMemoryAndWritesTheFileEvenUnchanged) {
    signInToTheList();

    const DialogView view = pressInSettings("Применить", {.maxMb = 8192});

    EXPECT_EQ(view.title, "Настройки");
    EXPECT_EQ(view.minValue, 512);
    // Still 4096, because the view was taken before 8192 was typed.
    EXPECT_EQ(view.maxValue, 4096);
    EXPECT_EQ(view.rangeMin, 512);
    EXPECT_EQ(view.rangeMax, 16384);
    const QString pathLine = "Папка данных: " + QString::fromStdString(Paths::dataDir().string());
    EXPECT_NE(std::find(view.labels.begin(), view.labels.end(), pathLine), view.labels.end());
    EXPECT_EQ(config::Config::instance().defaultRamMb, 8192);
    EXPECT_EQ(config::Config::instance().minRamMb, 512);
    ASSERT_TRUE(fs::exists(configFile()));
    const auto saved = nlohmann::json::parse(test::readFile(configFile()));
    EXPECT_EQ(saved["settings"]["default_ram_mb"], 8192);
    EXPECT_EQ(saved["settings"]["min_ram_mb"], 512);

    // Without this removal the file left by the first press would hide a second press that writes
    // nothing.
    fs::remove(configFile());
    const DialogView again = pressInSettings("Применить");

    // The file is gone, so this 8192 comes from the configuration in memory.
    EXPECT_EQ(again.maxValue, 8192);
    ASSERT_TRUE(fs::exists(configFile()));
    EXPECT_EQ(nlohmann::json::parse(test::readFile(configFile()))["settings"]["default_ram_mb"],
              8192);
}

TEST_F(AppSettingsTest, TheMinimumBoxIsStoredAsTheConfiguredMinimum) {
    signInToTheList();

    pressInSettings("Применить", {.minMb = 1024, .maxMb = 6144});

    EXPECT_EQ(config::Config::instance().minRamMb, 1024);
    EXPECT_EQ(config::Config::instance().defaultRamMb, 6144);
    const DialogView reopened = pressInSettings("Отмена");
    EXPECT_EQ(reopened.minValue, 1024);
    EXPECT_EQ(reopened.rangeMin, 512) << "the boxes start at the built-in floor";
}

// A raised minimum can be lowered again, and Apply never stores a minimum above the maximum
// nor, with nothing changed, anything other than what was stored.
TEST_F(AppSettingsTest, TheMinimumGoesUpAndDownAndIsNeverStoredAboveTheMaximum) {
    signInToTheList();
    struct Case {
        const char* name;
        int storedMin, storedDefault;
        MemoryEntry typed;
        int expectedMin, expectedDefault;
    };
    const std::vector<Case> cases = {
        {"minimum raised", 512, 4096, {.minMb = 2048}, 2048, 4096},
        {"raised minimum lowered again", 2048, 4096, {.minMb = 768}, 768, 4096},
        {"nothing changed", 1024, 6144, {}, 1024, 6144},
        {"minimum typed above the maximum", 512, 4096, {.minMb = 8192}, 4096, 4096},
        {"maximum typed under the minimum", 2048, 4096, {.maxMb = 1024}, 1024, 1024},
        {"stored minimum above the maximum, nothing changed", 8192, 1024, {}, 1024, 1024},
        {"stored below the built-in floor, nothing changed", 256, 384, {}, 256, 384},
        {"stored maximum below the built-in floor, nothing changed", 512, 384, {}, 384, 384},
        {"stored below the built-in floor, raised",
         256,
         384,
         {.minMb = 300, .maxMb = 6144},
         300,
         6144},
    };
    config::Config& config = config::Config::instance();
    for (const Case& c : cases) {
        config.minRamMb = c.storedMin;
        config.defaultRamMb = c.storedDefault;
        pressInSettings("Применить", c.typed);
        EXPECT_EQ(config.minRamMb, c.expectedMin) << c.name;
        EXPECT_EQ(config.defaultRamMb, c.expectedDefault) << c.name;
    }
}

TEST_F(AppSettingsTest, RejectingStoresNothing) {
    signInToTheList();

    // Both typed numbers differ from the 512 and 4096 in force, so storing either would show.
    pressInSettings("Отмена", {.minMb = 1024, .maxMb = 8192});

    EXPECT_EQ(config::Config::instance().defaultRamMb, 4096);
    EXPECT_EQ(config::Config::instance().minRamMb, 512);
    EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(AppSettingsTest, OpenFolderOpensTheDataDirectoryAndLeavesTheDialogOpen) {
    signInToTheList();
    // Must stand before the folder button is clicked; it takes the file scheme because the folder
    // is opened as a file URL.
    test::UrlOpenRecorder opened({"file"});
    bool stillOpen = false;

    openSettings([&](QWidget* dialog, QSpinBox*, QSpinBox*) {
        click(dialog, "Открыть папку данных");
        // Read between the two clicks, since the dialog is gone once openSettings returns.
        stillOpen = dialog->isVisible() && QApplication::activeModalWidget() == dialog;
        click(dialog, "Отмена");
    });

    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(opened.opened(), std::vector<QUrl>{QUrl::fromLocalFile(
                                   QString::fromStdString(Paths::dataDir().string()))});
}

TEST_F(AppSettingsTest, RepairBeforeAnyPlayOnlyClosesTheDialog) {
    signInToTheList();
    // Drops the requests of the sign-in, so the zero below speaks for the repair alone.
    service.clearRequests();

    pressInSettings("Восстановить установку", {.maxMb = 8192});

    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_EQ(config::Config::instance().defaultRamMb, 4096);
    EXPECT_FALSE(fs::exists(configFile()));
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_FALSE(log.mentions("install"));
}

TEST_F(AppSettingsTest, RepairAfterAPlayRestoresDamagedFilesAndStartsTheGameWithoutStoring) {
    ASSERT_NO_FATAL_FAILURE(playOnce());
    // Damage the installed pack, as a crash or the player might.
    std::ofstream(Paths::instanceDir("s1") / kJar) << "broken";
    // The baseline: one download from the play, so the 2 further down means the repair fetched the
    // jar exactly once more.
    ASSERT_EQ(packs.requestsFor("s1", kJar), 1u);

    pressInSettings("Восстановить установку", {.maxMb = 8192});

    EXPECT_EQ(config::Config::instance().defaultRamMb, 4096);
    EXPECT_FALSE(fs::exists(configFile()));
    waitForTheListAfterGame(2);
    EXPECT_EQ(packs.requestsFor("s1", kJar), 2u);
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / kJar), ProbeGame::jar());
    EXPECT_EQ(log.count("Pack install completed for s1, launching..."), 2);
    EXPECT_TRUE(log.has("[MC] jvm -Xmx4096m"));
}

TEST_F(AppSettingsTest, RepairOfAnInstanceAnotherLauncherHoldsFailsAndRepairsNothing) {
    ASSERT_NO_FATAL_FAILURE(playOnce());
    std::ofstream(Paths::instanceDir("s1") / kJar) << "broken";
    test::LockHoldingProcess other(Paths::instanceLockPath("s1"));
    ASSERT_TRUE(other.tookTheLock());

    pressInSettings("Восстановить установку");

    ASSERT_TRUE(
        waitFor([&] { return shows(window()->downloadScreen(), "Обновление не удалось"); }));
    EXPECT_TRUE(
        shows(window()->downloadScreen(), "Установка не удалась: уже идёт другая установка"));
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / kJar), "broken");
    EXPECT_EQ(packs.requestsFor("s1", kJar), 1u);
    EXPECT_EQ(log.count("Pack install completed for s1, launching..."), 1);
}

TEST_F(AppSettingsTest, RepairWhoseLocalManifestIsGoneFailsWithTheInstallersText) {
    ASSERT_NO_FATAL_FAILURE(playOnce());
    fs::remove(Paths::instanceManifestPath("s1"));

    pressInSettings("Восстановить установку");

    EXPECT_EQ(currentScreen(), MainWindow::Download);
    ASSERT_TRUE(
        waitFor([&] { return shows(window()->downloadScreen(), "Обновление не удалось"); }));
    EXPECT_TRUE(shows(window()->downloadScreen(), "Установка не удалась: No local manifest found"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Install failed for s1: No local manifest found"));
}

TEST_F(AppSettingsTest, RepairOfAServerThatNowRefusesThePlayerIsRefusedLikeAPlay) {
    ASSERT_NO_FATAL_FAILURE(playOnce());
    service.answer("GET", "/api/servers/s1/access", 200,
                   R"({"allowed":false,"reason":"Только для подписчиков"})");
    log.clear();
    const std::size_t accessChecks = requestsTo("/api/servers/s1/access");

    pressInSettings("Восстановить установку");
    ModalWatcher watcher([](QWidget* modal) { clickButton(modal, "OK"); });
    ASSERT_TRUE(waitFor([&] { return watcher.seen().size() == 1; }));

    EXPECT_EQ(watcher.seen()[0].title, "Доступ запрещён");
    EXPECT_EQ(watcher.seen()[0].text, "Только для подписчиков");
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_TRUE(shows(window()->serverListScreen(), "Доступ запрещён"));
    EXPECT_EQ(requestsTo("/api/servers/s1/access"), accessChecks + 1);
    QTest::qWait(200);
    EXPECT_FALSE(log.mentions("Starting install"));
    EXPECT_FALSE(log.mentions("Minecraft process started"));
    EXPECT_TRUE(window()->isVisible());
}
