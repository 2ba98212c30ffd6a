#pragma once

#include "app/App.h"
#include "platform/LinuxTokenStore.h"
#include "support/LogCapture.h"
#include "support/PackHost.h"
#include "support/ScopedConfig.h"
#include "support/ScriptedService.h"
#include "support/TempDir.h"
#include "support/UnansweredModalGuard.h"

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qel::ui {
class MainWindow;
}

namespace qel::test {

// The whole launcher in the test process: the real controller with its real window offscreen,
// a scripted web service and a pack host on 127.0.0.1, the real keyring (emptied before and
// after), a data directory of its own and the configuration put back afterwards. The service
// answers as a healthy one would until a test scripts otherwise: the launcher check asks for
// the built-in version, health is 200, sign-in succeeds with kAccessToken, the server list and
// the latest release are empty and current. A modal window that the test leaves unanswered
// fails it at once.
class AppHarness : public ::testing::Test {
protected:
    static constexpr const char* kEmail = "steve@example.org";
    static constexpr const char* kPassword = "pass-Секрет-7731";
    static constexpr const char* kAccessToken = "acc-TOKEN-5f2e91";
    static constexpr const char* kRefreshToken = "ref-TOKEN-c07d44";
    static constexpr const char* kDisplayName = "Стив";
    static constexpr int64_t kFarFuture = 4102444800; // 2100-01-01

    AppHarness();
    ~AppHarness() override;

    // Builds the controller and runs init(); beforeInit sees the controller and its window first.
    void startApp(const std::function<void()>& beforeInit = {});
    void stopApp() { m_app.reset(); }
    app::App& app() { return *m_app; }
    ui::MainWindow* window() const;
    int currentScreen() const;

    // --- the service ---
    static std::string loginAnswer(const std::string& access, int64_t expiresAt);
    static std::string tokensAnswer(const std::string& access, int64_t expiresAt);
    static nlohmann::json serverEntry(const std::string& id, int recommendedRamMb,
                                      const std::string& manifestUrl = {});
    void answerServers(const std::vector<nlohmann::json>& servers);
    void allowAccess(const std::string& serverId);
    // The session of an earlier run, as the account service keeps it in the keyring.
    void storeSession(const std::string& access, int64_t expiresAt);
    bool keyringHolds(const std::string& key) { return m_keyring.retrieve(key).has_value(); }
    std::size_t requestsTo(const std::string& path) const {
        return service.requestsTo(path).size();
    }

    // --- the screens, as a player uses them ---
    void signInThroughForm(const QString& email = kEmail, const QString& password = kPassword);
    // Starts the launcher and signs in through the form, which must lead to the server list.
    void signInToTheList();
    void selectRow(int row);
    void clickPlay();
    static void click(QWidget* root, const QString& buttonText);
    // Texts of the labels below root that are not hidden.
    static std::vector<QString> shownTexts(QWidget* root);
    static bool shows(QWidget* root, const QString& text);
    static bool buttonShown(QWidget* root, const QString& text);

    // Runs the event loop until the condition holds; false after the timeout.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

    ScopedConfig savedConfig; // first, so it puts the configuration back last
    LogCapture log;
    TempDataDir dataDir;
    ScriptedService service;
    PackHost packs;

private:
    platform::LinuxTokenStore m_keyring;
    UnansweredModalGuard m_modalGuard;
    std::unique_ptr<app::App> m_app; // last, so it goes before everything it talks to
};

} // namespace qel::test
