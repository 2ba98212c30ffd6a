#include "support/AppHarness.h"
#include "support/ModalWatcher.h"
#include "support/PaintRecorder.h"
#include "ui/LoginScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"
#include "ui/WidgetLookup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace qel;
using test::AppHarness;
using test::ModalWatcher;
using ui::MainWindow;

namespace {

// The launcher's own wording; the service's text for the same answer is not what the user sees.
const std::string kRateLimitText = "Слишком много попыток. Попробуйте через минуту.";
const QString kUpdateNoticeTitle = "Обновление доступно";
// The %1 is filled with the version as the service wrote it. Release notes, if there are any,
// follow after a blank line.
const QString kUpdateNoticeText =
    "Доступна новая версия лаунчера (%1).\nПожалуйста, скачайте её с сайта.";

// Unix seconds, to place a token's expiry relative to now: minus 10 makes a token that is already
// out of date at sign-in.
int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Clicks OK on every message box and keeps what each one offered.
class OkClicker : public ModalWatcher {
public:
    OkClicker()
        : ModalWatcher([this](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_TRUE(box);
            standardButtons.push_back(box->standardButtons());
            formats.push_back(box->textFormat());
            ASSERT_TRUE(box->button(QMessageBox::Ok));
            box->button(QMessageBox::Ok)->click();
        }) {}

    std::vector<QMessageBox::StandardButtons> standardButtons;
    std::vector<Qt::TextFormat> formats;
};

// Finds widgets by type and property, so the tests do not depend on object names in the screens.
class AppSessionTest : public AppHarness {
protected:
    QWidget* loginScreen() { return window()->loginScreen(); }
    QWidget* listScreen() { return window()->serverListScreen(); }
    int rows() { return listScreen()->findChild<QListWidget*>()->count(); }

    // Tells the two inputs apart by echo mode: Normal is the e-mail, Password the password. Gives
    // the first match, or null if there is none.
    QLineEdit* field(QLineEdit::EchoMode mode) {
        for (QLineEdit* edit : loginScreen()->findChildren<QLineEdit*>()) {
            if (edit->echoMode() == mode) {
                return edit;
            }
        }
        return nullptr;
    }
    // Returns on the first pass of the loop, so it relies on the sign-in button being the first
    // button in the screen; null if there is none.
    QAbstractButton* signInButton() {
        for (QAbstractButton* button : loginScreen()->findChildren<QAbstractButton*>()) {
            return button;
        }
        return nullptr;
    }
};

} // namespace

TEST_F(AppSessionTest, SignInOpensTheFilledListAndChecksForUpdates) {
    answerServers({serverEntry("s1", 4096), serverEntry("s2", 2048)});
    startApp();
    ASSERT_EQ(currentScreen(), MainWindow::Login);

    // The e-mail is typed with spaces around it, and the request body below must hold it without
    // them.
    signInThroughForm(QString("  ") + kEmail + " ", kPassword);

    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_TRUE(shows(listScreen(), kDisplayName));
    EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 2"));
    EXPECT_EQ(rows(), 2);
    EXPECT_TRUE(log.has(spdlog::level::info, std::string("Login succeeded: ") + kDisplayName));
    const auto login = service.requestsTo("/api/auth/login").at(0);
    // Compared as parsed JSON, so key order and spacing in the body do not matter.
    EXPECT_EQ(nlohmann::json::parse(login.body),
              (nlohmann::json{{"email", kEmail}, {"password", kPassword}}));
    const std::string bearer = std::string("Bearer ") + kAccessToken;
    EXPECT_EQ(service.requestsTo("/api/servers/").at(0).header("Authorization"), bearer);
    const auto latest = service.requestsTo("/api/launcher/latest");
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].header("Authorization"), bearer);
    // Back to Ready for a later sign-in.
    EXPECT_TRUE(signInButton()->isEnabled());
    EXPECT_EQ(signInButton()->text(), "Войти");
    EXPECT_TRUE(field(QLineEdit::Password)->isEnabled());
}

// Two failures in a row: one whose body carries an error text, which is shown as it is, and one
// whose body is not JSON, which falls back to a general message.
TEST_F(AppSessionTest, FailedSignInShowsTheServicesTextAndLeavesTheFormReady) {
    startApp();
    service.answer("POST", "/api/auth/login", 401, R"({"error":"Неверный пароль"})");
    signInThroughForm();
    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_TRUE(shows(loginScreen(), "Неверный пароль"));
    EXPECT_TRUE(signInButton()->isEnabled());
    EXPECT_EQ(signInButton()->text(), "Войти");
    EXPECT_EQ(requestsTo("/api/servers/"), 0u);

    // The next failure replaces the text.
    service.answer("POST", "/api/auth/login", 500, "<html>");
    signInThroughForm();
    EXPECT_FALSE(shows(loginScreen(), "Неверный пароль"));
    EXPECT_TRUE(shows(loginScreen(), "Login failed"));
}

TEST_F(AppSessionTest, RateLimitLocksTheFormWithItsCountdownAndText) {
    startApp();
    service.answer("POST", "/api/auth/login", 429, R"({"error":"slow down"})");

    signInThroughForm();

    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_TRUE(shows(loginScreen(), QString::fromStdString(kRateLimitText)));
    EXPECT_FALSE(signInButton()->isEnabled());
    // The full 60 shows because the check comes before the first tick, one second later.
    EXPECT_EQ(signInButton()->text(), "Подождите 60 сек.");
    EXPECT_FALSE(field(QLineEdit::Normal)->isEnabled());
    EXPECT_FALSE(field(QLineEdit::Password)->isEnabled());
    QTimer* countdown = loginScreen()->findChild<QTimer*>();
    ASSERT_TRUE(countdown);
    EXPECT_TRUE(countdown->isActive());
    EXPECT_EQ(countdown->interval(), 1000);
}

TEST_F(AppSessionTest, SignOutClearsTheKeyringAndShowsTheSignInScreen) {
    answerServers({serverEntry("s1", 4096)});
    startApp();
    signInThroughForm();
    // Proves the tokens were stored, so that their absence after the sign-out means they were
    // removed.
    ASSERT_TRUE(keyringHolds("auth_tokens"));

    click(listScreen(), "Выйти");

    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_FALSE(keyringHolds("auth_tokens"));
    EXPECT_FALSE(keyringHolds("user_profile"));
    EXPECT_EQ(requestsTo("/api/auth/logout"), 1u);
    // The list behind stays as it was.
    EXPECT_EQ(rows(), 1);
}

// One click on "Войти" must not sign the next person at the computer in.
TEST_F(AppSessionTest, SignInAndSignOutClearThePasswordAndKeepTheEmail) {
    startApp();
    service.answer("POST", "/api/auth/login", 401, R"({"error":"Неверный пароль"})");
    signInThroughForm();
    EXPECT_EQ(field(QLineEdit::Password)->text(), kPassword) << "kept to be corrected";

    service.answer("POST", "/api/auth/login", 200, loginAnswer(kAccessToken, kFarFuture));
    signInThroughForm();
    ASSERT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_EQ(field(QLineEdit::Password)->text(), "");
    EXPECT_EQ(field(QLineEdit::Normal)->text(), kEmail);

    // Whatever stands in the field when the player signs out goes too.
    field(QLineEdit::Password)->setText(kPassword);
    click(listScreen(), "Выйти");
    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_EQ(field(QLineEdit::Password)->text(), "");
    EXPECT_EQ(field(QLineEdit::Normal)->text(), kEmail);
}

// Space on the list only picks a row; on the page's first button, "Выйти", it would sign out.
TEST_F(AppSessionTest, AfterAKeyboardSignInAndARestoredSessionTheKeyboardIsInTheList) {
    answerServers({serverEntry("s1", 4096), serverEntry("s2", 2048)});
    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const std::vector<Case> cases = {
        {"keyboard sign-in",
         [&] {
             startApp();
             ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
             field(QLineEdit::Normal)->setFocus();
             QTest::keyClicks(QApplication::focusWidget(), kEmail);
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
             // QTest types ASCII only; the service takes any password.
             QTest::keyClicks(QApplication::focusWidget(), "pass-7731");
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
             ASSERT_EQ(currentScreen(), MainWindow::ServerList);
         }},
        // The sign-in above left its session in the keyring.
        {"restored session",
         [&] {
             stopApp();
             startApp();
             ASSERT_EQ(currentScreen(), MainWindow::ServerList);
             ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.start());

        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        EXPECT_EQ(focus, listScreen()->findChild<QListWidget*>())
            << focus->metaObject()->className();
        QTest::keyClick(focus, Qt::Key_Space);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);

        EXPECT_EQ(currentScreen(), MainWindow::ServerList);
        EXPECT_EQ(requestsTo("/api/auth/logout"), 0u);
        EXPECT_EQ(listScreen()->findChild<QListWidget*>()->currentRow(), 1);
    }
}

// The sign-in and the list fetch block the event loop until they are answered: what the
// player sees meanwhile is what was painted before each request left.
TEST_F(AppSessionTest, TheBusyFormAndTheLoadingListArePaintedBeforeTheirRequestsArrive) {
    answerServers({serverEntry("s1", 4096)});
    startApp();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    QAbstractButton* button = signInButton();
    test::PaintRecorder buttonPaints(button, [this, button] {
        const bool enabled = button->isEnabled() || field(QLineEdit::Normal)->isEnabled() ||
                             field(QLineEdit::Password)->isEnabled();
        return button->text() + (enabled ? " enabled" : " disabled");
    });
    QLabel* status = test::label(listScreen(), "");
    test::PaintRecorder statusPaints(status, [status] { return status->text(); });
    const auto busyAtSignIn = std::make_shared<std::atomic<bool>>(false);
    const auto loadingAtFetch = std::make_shared<std::atomic<bool>>(false);
    service.answerEach("POST", "/api/auth/login", [&buttonPaints, busyAtSignIn] {
        *busyAtSignIn = buttonPaints.painted("Вход... disabled");
        return std::pair(200, loginAnswer(kAccessToken, kFarFuture));
    });
    const std::string servers = nlohmann::json{{"servers", {serverEntry("s1", 4096)}}}.dump();
    service.answerEach("GET", "/api/servers/", [&statusPaints, loadingAtFetch, servers] {
        *loadingAtFetch = statusPaints.painted("Загрузка серверов...");
        return std::pair(200, servers);
    });

    signInThroughForm();
    ASSERT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_TRUE(*busyAtSignIn);
    EXPECT_TRUE(*loadingAtFetch) << "after the sign-in";

    statusPaints.clear();
    *loadingAtFetch = false;
    click(listScreen(), "Обновить");
    EXPECT_EQ(requestsTo("/api/servers/"), 2u);
    EXPECT_TRUE(*loadingAtFetch) << "after \"Обновить\"";
    // The answers read the recorders, which go with this test.
    service.answer("POST", "/api/auth/login", 200, loginAnswer(kAccessToken, kFarFuture));
    answerServers({});
}

// The sign-in succeeds, but its token expired 10 seconds ago, so loading the list tries a refresh
// and gets 401. The list request still goes out, without a token, and its good answer must not
// bring the list screen back over the sign-in form.
TEST_F(AppSessionTest, FailedRefreshInsideTheListRefreshShowsSignInAndSkipsTheUpdateCheck) {
    answerServers({serverEntry("s1", 4096)});
    service.answer("POST", "/api/auth/login", 200, loginAnswer(kAccessToken, nowSeconds() - 10));
    service.answer("POST", "/api/auth/refresh", 401, R"({"error":"expired"})");
    startApp();

    signInThroughForm();

    EXPECT_EQ(currentScreen(), MainWindow::Login);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Session expired, redirecting to login"));
    const auto fetches = service.requestsTo("/api/servers/");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_FALSE(fetches[0].hasHeader("Authorization"));
    EXPECT_EQ(requestsTo("/api/launcher/latest"), 0u);
}

TEST_F(AppSessionTest, ServerListCountsAndKeepsItsRowsWhenARefreshFails) {
    answerServers({});
    startApp();
    signInThroughForm();
    EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 0"));
    EXPECT_EQ(rows(), 0);

    answerServers({serverEntry("s1", 4096), serverEntry("s2", 1024), serverEntry("s3", 0)});
    click(listScreen(), "Обновить");
    EXPECT_TRUE(shows(listScreen(), "Доступно серверов: 3"));
    EXPECT_EQ(rows(), 3);

    // Two kinds of failure follow: an HTTP error, and a 200 whose "servers" is a string instead of
    // a list. Both change the status text and leave the three rows from the last good answer.
    service.answer("GET", "/api/servers/", 500, "{}");
    click(listScreen(), "Обновить");
    EXPECT_TRUE(shows(listScreen(), "Ошибка: Failed to fetch server list (HTTP 500)"));
    EXPECT_EQ(rows(), 3);

    service.answer("GET", "/api/servers/", 200, R"({"servers":"nope"})");
    click(listScreen(), "Обновить");
    EXPECT_TRUE(shows(listScreen(), "Ошибка: Invalid server list format"));
    EXPECT_EQ(rows(), 3);
    // A refresh asks for the list only; the update check belongs to showing the list.
    EXPECT_EQ(requestsTo("/api/launcher/latest"), 1u);
}

TEST_F(AppSessionTest, LongServiceTextsAreCutBeforeTheyAreShown) {
    nlohmann::json entry = serverEntry("s1", 4096);
    entry["name"] = std::string(1 << 20, 'N');
    entry["description"] = std::string(2 << 20, 'd');
    entry["client_version"] = std::string(1 << 20, 'v');
    entry["loader"] = std::string(1 << 20, 'l');
    answerServers({entry});
    nlohmann::json login = nlohmann::json::parse(loginAnswer(kAccessToken, kFarFuture));
    login["profile"]["display_name"] = std::string(1 << 20, 'S');
    startApp();
    service.answer("POST", "/api/auth/login", 401,
                   nlohmann::json{{"error", std::string(1 << 20, 'e')}}.dump());
    signInThroughForm();
    EXPECT_TRUE(shows(loginScreen(), QString(299, 'e') + "…"));

    service.answer("POST", "/api/auth/login", 200, login.dump());
    QElapsedTimer filling;
    filling.start();
    signInThroughForm();
    // Laying out the whole texts took the window many seconds; the cut ones take milliseconds.
    EXPECT_LT(filling.elapsed(), 5000);

    ASSERT_EQ(currentScreen(), MainWindow::ServerList);
    ASSERT_EQ(rows(), 1);
    const QString cut = "…";
    EXPECT_EQ(listScreen()->findChild<QListWidget*>()->item(0)->text(),
              QString(299, 'N') + cut + "  —  " + QString(299, 'd') + cut + " (" +
                  QString(299, 'v') + cut + ")");
    EXPECT_TRUE(shows(listScreen(), QString(299, 'S') + cut));
    const std::vector<QString> texts = shownTexts(listScreen());
    const bool detailsCut = std::any_of(texts.begin(), texts.end(), [&](const QString& text) {
        return text.contains(QString(299, 'd') + cut + "<br>") &&
               text.contains(QString(299, 'l') + cut + "<br>") && text.size() < 3000;
    });
    EXPECT_TRUE(detailsCut);
}

TEST_F(AppSessionTest, UpdateNoticeOnlyForANewerVersionNumberInAReadableAnswer) {
    struct Case {
        int status;
        std::string body;
        QString notice; // empty for none
    };
    const QString& two = kUpdateNoticeText;
    const std::vector<Case> cases = {
        {200, R"({"version":"1.1.1"})", ""},
        {200, R"({"version":"1.1.0"})", ""},
        {200, R"({"version":"0.9.9"})", ""},
        {200, R"({"version":"abc"})", ""},
        {200, R"({"version":""})", ""},
        {200, R"({})", ""},
        {200, R"({"version":"1.2","download_url":5})", ""},
        {200, R"({"version":"1.2","release_notes":["x"]})", ""},
        {200, R"({"version":1.2})", ""},
        {200, R"(["1.2"])", ""},
        {200, "not json", ""},
        {404, R"({"version":"1.2"})", ""},
        {500, R"({"version":"1.2"})", ""},
        {200, R"({"version":"1.1.2"})", two.arg("1.1.2")},
        {200, R"({"version":"1.2"})", two.arg("1.2")},
        {200, R"({"version":"1.1.1.0","release_notes":""})", two.arg("1.1.1.0")},
        {200, R"({"version":"2.0-beta","download_url":"https://x","release_notes":"Новое.\nЕщё."})",
         two.arg("2.0-beta") + "\n\nНовое.\nЕщё."},
        // Only a version that starts with a number is one.
        {200, R"({"version":" 1.1.2"})", ""},
        {200, R"({"version":"+1.1.2"})", ""},
        {200, R"({"version":"\t2.0"})", ""},
        {200, R"({"version":"-2.0"})", ""},
        // Markup is shown as it stands, and nothing it names is loaded.
        {200, R"({"version":"9<img src=\"/dev/zero\">"})", two.arg(R"(9<img src="/dev/zero">)")},
        {200, R"({"version":"1.2","release_notes":"<a href=\"file:///etc/passwd\">Подробнее</a>"})",
         two.arg("1.2") + "\n\n" + QString(R"(<a href="file:///etc/passwd">Подробнее</a>)")},
        // Long texts are cut.
        {200, nlohmann::json{{"version", "9" + std::string(1000000, 'x')}}.dump(),
         two.arg("9" + QString(298, 'x') + "…")},
        {200,
         nlohmann::json{{"version", "1.2"}, {"release_notes", std::string(2 << 20, 'n')}}.dump(),
         two.arg("1.2") + "\n\n" + QString(1499, 'n') + "…"},
        {200, nlohmann::json{{"version", "1.2"}, {"release_notes", std::string(300, '\n')}}.dump(),
         two.arg("1.2") + "\n\n" + QString(19, '\n') + "…"},
    };
    storeSession(kAccessToken, kFarFuture);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.answer("GET", "/api/launcher/latest", c.status, c.body);
        log.clear();
        OkClicker boxes;

        startApp();

        ASSERT_EQ(currentScreen(), MainWindow::ServerList);
        if (c.notice.isEmpty()) {
            EXPECT_TRUE(boxes.seen().empty());
            EXPECT_FALSE(log.mentions("Launcher update available"));
        } else {
            ASSERT_EQ(boxes.seen().size(), 1u);
            EXPECT_EQ(boxes.seen()[0].title, kUpdateNoticeTitle);
            EXPECT_EQ(boxes.seen()[0].text, c.notice);
            EXPECT_EQ(boxes.standardButtons.at(0), QMessageBox::Ok);
            EXPECT_EQ(boxes.formats.at(0), Qt::PlainText);
            const std::string version = nlohmann::json::parse(c.body)["version"];
            EXPECT_TRUE(
                log.has(spdlog::level::info, "Launcher update available: 1.1.1 -> " + version));
        }
        stopApp();
    }
}

// The list is shown twice, with a sign-out in between, and the second notice must come although
// the first was already confirmed.
TEST_F(AppSessionTest, UpdateNoticeComesEachTimeTheListIsShown) {
    service.answer("GET", "/api/launcher/latest", 200, R"({"version":"1.2"})");
    OkClicker boxes;
    startApp();
    signInThroughForm();
    click(listScreen(), "Выйти");
    signInThroughForm();
    ASSERT_EQ(boxes.seen().size(), 2u);
    for (const test::SeenBox& box : boxes.seen()) {
        EXPECT_EQ(box.title, kUpdateNoticeTitle);
        EXPECT_EQ(box.text, kUpdateNoticeText.arg("1.2"));
    }
}

TEST_F(AppSessionTest, NoUpdateRequestWhenSwitchedOff) {
    // Set before the start. The scripted 9.0 is newer than the running version, so the switch
    // alone accounts for the missing request.
    config::Config::instance().checkLauncherUpdates = false;
    service.answer("GET", "/api/launcher/latest", 200, R"({"version":"9.0"})");
    startApp();
    signInThroughForm();
    EXPECT_EQ(currentScreen(), MainWindow::ServerList);
    EXPECT_EQ(requestsTo("/api/launcher/latest"), 0u);
}
