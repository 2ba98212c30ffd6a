/*
 * Runs the launcher against scripted answers and works it through its widgets. The constructor
 * empties the keyring and scripts a healthy service, a test changes answers or stores a session,
 * and startApp() then builds the controller and its window. The screen helpers look widgets up
 * through window(), so they need a started app. The JSON builders are shared, so a stored session
 * and a login answer have the same form.
 */
#include "support/AppHarness.h"

#include "support/ModalWatcher.h"
#include "ui/LoginScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTest>
#include <algorithm>

namespace qel::test {
namespace {

// The tests write and clear the keyring under these keys, so they must match the ones the launcher
// uses.
constexpr const char* kTokensKey = "auth_tokens";
constexpr const char* kProfileKey = "user_profile";

nlohmann::json profileJson() {
    return {{"uuid", "u-1"}, {"username", "steve"}, {"display_name", "Стив"}};
}

} // namespace

AppHarness::AppHarness() {
    // A session left by an earlier run would otherwise still be there when the launcher starts.
    m_keyring.remove(kTokensKey);
    m_keyring.remove(kProfileKey);
    service.answer("GET", "/api/launcher/check", 200, R"({"required_version":"1.1.1"})");
    service.answer("GET", "/api/health/", 200, R"({"status":"ok"})");
    service.answer("GET", "/api/launcher/latest", 200, R"({"version":"1.1.1"})");
    service.answer("POST", "/api/auth/login", 200, loginAnswer(kAccessToken, kFarFuture));
    service.answer("POST", "/api/auth/logout", 200, "{}");
    service.answer("GET", "/api/auth/me", 200, profileJson().dump());
    answerServers({});
}

AppHarness::~AppHarness() {
    // The controller goes first, so that it cannot write to the keyring after it has been emptied.
    m_app.reset();
    m_keyring.remove(kTokensKey);
    m_keyring.remove(kProfileKey);
}

void AppHarness::startApp(const std::function<void()>& beforeInit) {
    m_app = std::make_unique<app::App>();
    // The hook runs between construction and init(), the only point where a test can prepare the
    // window before startup acts.
    if (beforeInit) {
        beforeInit();
    }
    m_app->init();
}

ui::MainWindow* AppHarness::window() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<ui::MainWindow*>(widget)) {
            return window;
        }
    }
    // Null before startApp(), and the helpers that use the result do not check for it.
    return nullptr;
}

int AppHarness::currentScreen() const {
    // The index is that of the page in the window's stacked widget, to be compared with values
    // such as ui::MainWindow::ServerList.
    return window()->findChild<QStackedWidget*>()->currentIndex();
}

std::string AppHarness::loginAnswer(const std::string& access, int64_t expiresAt) {
    // The token text is parsed again so that it nests as an object; put in as it is, it would
    // become a quoted string.
    return nlohmann::json{{"tokens", nlohmann::json::parse(tokensAnswer(access, expiresAt))},
                          {"profile", profileJson()}}
        .dump();
}

std::string AppHarness::tokensAnswer(const std::string& access, int64_t expiresAt) {
    return nlohmann::json{
        {"access_token", access}, {"refresh_token", kRefreshToken}, {"expires_at", expiresAt}}
        .dump();
}

nlohmann::json AppHarness::serverEntry(const std::string& id, int recommendedRamMb,
                                       const std::string& manifestUrl) {
    return {{"id", id},
            {"name", "Server " + id},
            {"description", "The " + id + " world"},
            {"client_version", "1.20.1"},
            {"loader", "fabric"},
            {"pack_manifest_url", manifestUrl},
            {"recommended_ram_mb", recommendedRamMb}};
}

void AppHarness::answerServers(const std::vector<nlohmann::json>& servers) {
    service.answer("GET", "/api/servers/", 200, nlohmann::json{{"servers", servers}}.dump());
}

void AppHarness::allowAccess(const std::string& serverId) {
    // Access is answered for one server at a time, so listing a server in answerServers() does not
    // grant it.
    service.answer("GET", "/api/servers/" + serverId + "/access", 200, R"({"allowed":true})");
}

void AppHarness::storeSession(const std::string& access, int64_t expiresAt) {
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_TRUE(m_keyring.store(kTokensKey, tokensAnswer(access, expiresAt)));
    ASSERT_TRUE(m_keyring.store(kProfileKey, profileJson().dump()));
}

void AppHarness::signInThroughForm(const QString& email, const QString& password) {
    QWidget* login = window()->loginScreen();
    for (QLineEdit* edit : login->findChildren<QLineEdit*>()) {
        // The fields are told apart by echo mode alone: the one that hides its input gets the
        // password, and any other gets the email.
        edit->setText(edit->echoMode() == QLineEdit::Password ? password : email);
    }
    click(login, "Войти");
}

void AppHarness::signInToTheList() {
    startApp();
    signInThroughForm();
    // Checked without waiting, so the switch to the list must be complete when the click on the
    // sign-in button returns.
    ASSERT_EQ(currentScreen(), ui::MainWindow::ServerList);
}

void AppHarness::selectRow(int row) {
    // Sets the current row directly, with no mouse event, so the click guard plays no part here.
    window()->serverListScreen()->findChild<QListWidget*>()->setCurrentRow(row);
}

void AppHarness::clickPlay() {
    click(window()->serverListScreen(), "Играть");
}

void AppHarness::click(QWidget* root, const QString& buttonText) {
    clickButton(root, buttonText);
}

std::vector<QString> AppHarness::shownTexts(QWidget* root) {
    std::vector<QString> texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        // Visibility is judged relative to root, so labels count even while root itself is not on
        // display.
        if (label->isVisibleTo(root)) {
            // As the player reads them: the zero-width break points in long words are not seen.
            texts.push_back(label->text().remove(QChar(0x200b)));
        }
    }
    return texts;
}

bool AppHarness::shows(QWidget* root, const QString& text) {
    const auto texts = shownTexts(root);
    // The whole text of a label must match; a part of it is not enough.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool AppHarness::buttonShown(QWidget* root, const QString& text) {
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (button->text() == text) {
            // The first button with this text decides, even if a later one has the same text.
            // False means either hidden or not there at all.
            return button->isVisibleTo(root);
        }
    }
    return false;
}

bool AppHarness::waitFor(const std::function<bool()>& condition, int timeoutMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace qel::test
