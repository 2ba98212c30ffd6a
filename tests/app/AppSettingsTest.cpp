#include "core/FileVerifier.h"
#include "platform/Paths.h"
#include "support/AppHarness.h"
#include "support/ModalWatcher.h"
#include "support/ProbeGame.h"
#include "support/ScopedEnv.h"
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

using namespace qel;
using platform::Paths;
using test::AppHarness;
using test::ModalWatcher;
using test::ProbeGame;
using ui::MainWindow;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJar = "libraries/probe.jar";
constexpr int kGameWaitMs = 20000;

// What the settings dialog showed when it opened.
struct DialogView {
    QString title;
    int minValue = -1;
    int maxValue = -1;
    int rangeMin = -1;
    int rangeMax = -1;
    std::vector<QString> labels;
};

class AppSettingsTest : public AppHarness {
protected:
    void SetUp() override {
        answerServers({serverEntry("s1", 4096, packs.manifestUrl("s1"))});
        allowAccess("s1");
    }

    // Opens the settings from the server list; the action runs on the open dialog with its
    // two memory boxes (minimum, maximum).
    DialogView openSettings(const std::function<void(QWidget*, QSpinBox*, QSpinBox*)>& action) {
        DialogView view;
        ModalWatcher watcher([&](QWidget* modal) {
            const auto spins = modal->findChildren<QSpinBox*>();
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
        EXPECT_EQ(watcher.seen().size(), 1u);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        return view;
    }

    void signIn() {
        startApp();
        signInThroughForm();
        ASSERT_EQ(currentScreen(), MainWindow::ServerList);
    }

    void publishProbe() {
        const nlohmann::json launch = {
            {"main_class", "probe.Main"}, {"classpath", {kJar}}, {"game_args", {"--go"}}};
        packs.publish("s1", {{kJar, ProbeGame::jar()}}, launch, ProbeGame::javaVersion());
    }

    int gamesEnded() const { return log.count("Minecraft process exited with code 0"); }

    void waitForTheListAfterGame(int games) {
        ASSERT_TRUE(waitFor(
            [&] {
                return gamesEnded() == games && window()->isVisible() &&
                       currentScreen() == MainWindow::ServerList;
            },
            kGameWaitMs));
    }

    fs::path configFile() const { return Paths::configFilePath(); }

    test::ScopedEnv m_javaHome{"JAVA_HOME", ProbeGame::jdkBin().parent_path().string()};
};

} // namespace

TEST_F(AppSettingsTest, AcceptingStoresTheMemoryAndWritesTheFileEvenUnchanged) {
    signIn();

    const DialogView view = openSettings([](QWidget* dialog, QSpinBox*, QSpinBox* max) {
        max->setValue(8192);
        click(dialog, "Применить");
    });

    EXPECT_EQ(view.title, "Настройки");
    EXPECT_EQ(view.minValue, 512);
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

    fs::remove(configFile());
    const DialogView again =
        openSettings([](QWidget* dialog, QSpinBox*, QSpinBox*) { click(dialog, "Применить"); });

    EXPECT_EQ(again.maxValue, 8192);
    ASSERT_TRUE(fs::exists(configFile()));
    EXPECT_EQ(nlohmann::json::parse(test::readFile(configFile()))["settings"]["default_ram_mb"],
              8192);
}

TEST_F(AppSettingsTest, TheMinimumBoxIsStoredAsTheConfiguredMinimum) {
    signIn();

    openSettings([](QWidget* dialog, QSpinBox* min, QSpinBox* max) {
        min->setValue(1024);
        max->setValue(6144);
        click(dialog, "Применить");
    });

    EXPECT_EQ(config::Config::instance().minRamMb, 1024);
    EXPECT_EQ(config::Config::instance().defaultRamMb, 6144);
    const DialogView reopened =
        openSettings([](QWidget* dialog, QSpinBox*, QSpinBox*) { click(dialog, "Отмена"); });
    EXPECT_EQ(reopened.minValue, 1024);
    EXPECT_EQ(reopened.rangeMin, 1024);
}

TEST_F(AppSettingsTest, RejectingStoresNothing) {
    signIn();

    openSettings([](QWidget* dialog, QSpinBox* min, QSpinBox* max) {
        min->setValue(1024);
        max->setValue(8192);
        click(dialog, "Отмена");
    });

    EXPECT_EQ(config::Config::instance().defaultRamMb, 4096);
    EXPECT_EQ(config::Config::instance().minRamMb, 512);
    EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(AppSettingsTest, OpenFolderOpensTheDataDirectoryAndLeavesTheDialogOpen) {
    signIn();
    test::UrlOpenRecorder opened({"file"});
    bool stillOpen = false;

    openSettings([&](QWidget* dialog, QSpinBox*, QSpinBox*) {
        click(dialog, "Открыть папку данных");
        stillOpen = dialog->isVisible() && QApplication::activeModalWidget() == dialog;
        click(dialog, "Отмена");
    });

    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(opened.opened(), std::vector<QUrl>{QUrl::fromLocalFile(
                                   QString::fromStdString(Paths::dataDir().string()))});
}

TEST_F(AppSettingsTest, RepairBeforeAnyPlayOnlyClosesTheDialog) {
    signIn();
    service.clearRequests();

    openSettings([](QWidget* dialog, QSpinBox*, QSpinBox* max) {
        max->setValue(8192);
        click(dialog, "Восстановить установку");
    });

    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_EQ(config::Config::instance().defaultRamMb, 4096);
    EXPECT_FALSE(fs::exists(configFile()));
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_FALSE(log.mentions("install"));
}

TEST_F(AppSettingsTest, RepairAfterAPlayRestoresDamagedFilesAndStartsTheGameWithoutStoring) {
    ASSERT_FALSE(ProbeGame::jar().empty()) << "no JDK found (install default-jdk-headless)";
    publishProbe();
    signIn();
    selectRow(0);
    clickPlay();
    waitForTheListAfterGame(1);
    // Damage the installed pack, as a crash or the player might.
    std::ofstream(Paths::instanceDir("s1") / kJar) << "broken";
    ASSERT_EQ(packs.requestsFor("s1", kJar), 1u);

    openSettings([](QWidget* dialog, QSpinBox*, QSpinBox* max) {
        max->setValue(8192);
        click(dialog, "Восстановить установку");
    });

    EXPECT_EQ(config::Config::instance().defaultRamMb, 4096);
    EXPECT_FALSE(fs::exists(configFile()));
    waitForTheListAfterGame(2);
    EXPECT_EQ(packs.requestsFor("s1", kJar), 2u);
    EXPECT_EQ(test::readFile(Paths::instanceDir("s1") / kJar), ProbeGame::jar());
    EXPECT_EQ(log.count("Pack install completed for s1, launching..."), 2);
    EXPECT_TRUE(log.has("[MC] jvm -Xmx4096m"));
}

TEST_F(AppSettingsTest, RepairWhoseLocalManifestIsGoneFailsWithTheInstallersText) {
    ASSERT_FALSE(ProbeGame::jar().empty()) << "no JDK found (install default-jdk-headless)";
    publishProbe();
    signIn();
    selectRow(0);
    clickPlay();
    waitForTheListAfterGame(1);
    fs::remove(Paths::instanceManifestPath("s1"));

    openSettings(
        [](QWidget* dialog, QSpinBox*, QSpinBox*) { click(dialog, "Восстановить установку"); });

    EXPECT_EQ(currentScreen(), MainWindow::Download);
    EXPECT_TRUE(shows(window()->downloadScreen(), "Обновление не удалось"));
    EXPECT_TRUE(shows(window()->downloadScreen(), "Установка не удалась: No local manifest found"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Install failed for s1: No local manifest found"));
}
