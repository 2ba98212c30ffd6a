/*
 * Ties the probe game to the launcher harness, so that a test can publish it, play it and wait for
 * the list to return.
 */
#include "support/ProbeAppHarness.h"

#include "support/ProbeGame.h"
#include "ui/MainWindow.h"

namespace qel::test {

ProbeAppHarness::ProbeAppHarness()
    : m_javaHome("JAVA_HOME", ProbeGame::jdkBin().parent_path().string()) {}

void ProbeAppHarness::publishProbePack(const std::string& serverId, nlohmann::json launch,
                                       int javaVersion) {
    // These two replace whatever the caller's launch section holds under the same keys.
    launch["main_class"] = "probe.Main";
    launch["classpath"] = nlohmann::json::array({kJar});
    packs.publish(serverId, {{kJar, ProbeGame::jar()}}, launch,
                  javaVersion ? javaVersion : ProbeGame::javaVersion());
}

bool ProbeAppHarness::listIsBack() const {
    return window()->isVisible() && currentScreen() == ui::MainWindow::ServerList;
}

void ProbeAppHarness::waitForTheList() {
    // A failed ASSERT leaves only this function; the calling test runs on unless it checks.
    ASSERT_TRUE(waitFor([&] { return listIsBack(); }, kGameWaitMs));
}

} // namespace qel::test
