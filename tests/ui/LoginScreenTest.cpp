#include "ui/LoginScreen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using qel::ui::LoginScreen;

namespace {

const QString kSignIn = QStringLiteral("Войти");

class LoginScreenTest : public ::testing::Test {
protected:
    LoginScreenTest() {
        for (QLineEdit* edit : m_screen.findChildren<QLineEdit*>()) {
            (edit->echoMode() == QLineEdit::Password ? m_password : m_email) = edit;
        }
        m_button = m_screen.findChild<QPushButton*>();
        // The error line is the form's only word-wrapped label.
        for (QLabel* label : m_screen.findChildren<QLabel*>()) {
            if (label->wordWrap()) {
                m_error = label;
            }
        }
    }

    // Every control of the form is enabled exactly when `enabled`.
    void expectForm(bool enabled, const QString& buttonText) const {
        EXPECT_EQ(m_email->isEnabled(), enabled);
        EXPECT_EQ(m_password->isEnabled(), enabled);
        EXPECT_EQ(m_button->isEnabled(), enabled);
        EXPECT_EQ(m_button->text(), buttonText);
    }

    // Keyboard focus needs an active window, so the focus tests call this first. It returns void
    // because ASSERT_TRUE leaves the function with a plain return.
    void showActive() {
        m_screen.show();
        m_screen.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_screen));
    }

    LoginScreen m_screen;
    // Declared after m_screen because it connects to it on construction. In each recorded request,
    // argument 0 is the email and argument 1 the password.
    QSignalSpy m_requests{&m_screen, &LoginScreen::loginRequested};
    QLineEdit* m_email = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_button = nullptr;
    QLabel* m_error = nullptr;
};

// Inserts the number unchanged, so -5 gives "Подождите -5 сек.", which the negative lock test
// relies on.
QString countdown(int seconds) {
    return QStringLiteral("Подождите %1 сек.").arg(seconds);
}

} // namespace

TEST_F(LoginScreenTest, StartsReadyWithTheErrorLineHidden) {
    expectForm(true, kSignIn);
    EXPECT_TRUE(m_error->isHidden());
    EXPECT_EQ(m_password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(m_email->placeholderText(), "player@example.com");
}

TEST_F(LoginScreenTest, ClickEmitsTheTrimmedEmailAndThePasswordAsTyped) {
    struct Case {
        // There is no expected password because it must arrive exactly as typed, spaces included,
        // while the email loses its outer spaces and tabs.
        QString email, password, expectedEmail;
    };
    const std::vector<Case> cases = {
        {"  player@example.org \t", "  secret  ", "player@example.org"},
        {"", "", ""},
        {"not an address", " ", "not an address"},
    };
    for (const Case& c : cases) {
        m_email->setText(c.email);
        m_password->setText(c.password);
        m_requests.clear();

        QTest::mouseClick(m_button, Qt::LeftButton);

        ASSERT_EQ(m_requests.count(), 1) << c.email.toStdString();
        EXPECT_EQ(m_requests[0][0].toString(), c.expectedEmail);
        EXPECT_EQ(m_requests[0][1].toString(), c.password);
    }
}

TEST_F(LoginScreenTest, ReturnInTheEmailFieldOnlyMovesTheFocus) {
    showActive();
    m_email->setFocus();
    QTest::keyClicks(m_email, "a@b.c");

    QTest::keyClick(m_email, Qt::Key_Return);

    EXPECT_EQ(m_requests.count(), 0);
    EXPECT_EQ(QApplication::focusWidget(), m_password);
}

TEST_F(LoginScreenTest, ReturnInThePasswordFieldSignsInOnlyWhenReady) {
    struct Case {
        const char* name;
        std::function<void(LoginScreen&)> prepare;
        int expectedRequests;
    };
    // The cases share one screen and build on each other: "ready again" undoes "busy", and
    // "locked" comes last because its three-second lock would block a case after it.
    const std::vector<Case> cases = {
        {"ready", [](LoginScreen&) {}, 1},
        {"busy", [](LoginScreen& screen) { screen.setLoading(true); }, 0},
        {"ready again", [](LoginScreen& screen) { screen.setLoading(false); }, 1},
        {"locked", [](LoginScreen& screen) { screen.lockFor(3); }, 0},
    };
    showActive();
    m_email->setText(" a@b.c ");
    m_password->setText("pw");
    for (const Case& c : cases) {
        m_requests.clear();
        c.prepare(m_screen);

        QTest::keyClick(m_password, Qt::Key_Return);

        ASSERT_EQ(m_requests.count(), c.expectedRequests) << c.name;
        // Guards the indexing below, since the spy is empty when no request is expected.
        if (c.expectedRequests == 1) {
            EXPECT_EQ(m_requests[0][0].toString(), "a@b.c");
            EXPECT_EQ(m_requests[0][1].toString(), "pw");
        }
    }
}

TEST_F(LoginScreenTest, LoadingSwitchesBetweenBusyAndReady) {
    m_screen.setLoading(true);
    expectForm(false, QStringLiteral("Вход..."));
    m_screen.setLoading(false);
    expectForm(true, kSignIn);
}

TEST_F(LoginScreenTest, ErrorLineShowsTheLatestTextAndHidesOnAnEmptyOne) {
    m_screen.setError("Login failed");
    // This test does not show the screen, so isVisible() would be false either way; isHidden()
    // still reports the label's own state.
    EXPECT_FALSE(m_error->isHidden());
    EXPECT_EQ(m_error->text(), "Login failed");

    m_screen.setError("");
    EXPECT_TRUE(m_error->isHidden());

    // A service text is shown as it stands, never read as markup.
    m_screen.setError("<b>Слишком много попыток</b>");
    EXPECT_FALSE(m_error->isHidden());
    EXPECT_EQ(m_error->text(), "<b>Слишком много попыток</b>");
    // With the default automatic format, a QLabel would render these tags as bold text.
    EXPECT_EQ(m_error->textFormat(), Qt::PlainText);
}

TEST_F(LoginScreenTest, CountdownStepsOncePerSecondAndEndsReady) {
    QElapsedTimer sinceLock;
    sinceLock.start();
    m_screen.lockFor(3);
    expectForm(false, countdown(3));

    // Half-way between two steps, so a late or slightly early tick still reads the same.
    QTest::qWait(1500);
    expectForm(false, countdown(2));
    // The step that reaches zero unlocks the form: the button never reads 0.
    std::vector<std::string> shown = {m_button->text().toStdString()};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (shown.back() != m_button->text().toStdString()) {
                shown.push_back(m_button->text().toStdString());
            }
            return m_button->isEnabled();
        },
        3500));
    EXPECT_GE(sinceLock.elapsed(), 2700);
    EXPECT_EQ(shown, (std::vector<std::string>{countdown(2).toStdString(),
                                               countdown(1).toStdString(), kSignIn.toStdString()}));
    expectForm(true, kSignIn);
}

TEST_F(LoginScreenTest, NewLockDuringACountdownRestartsIt) {
    m_screen.lockFor(2);
    // Halfway through the second step of a two-second lock, so the button should read 1.
    QTest::qWait(1500);
    ASSERT_EQ(m_button->text(), countdown(1));

    QElapsedTimer sinceRestart;
    sinceRestart.start();
    m_screen.lockFor(3);
    expectForm(false, countdown(3));

    // The earlier countdown, were it still running, would have unlocked the form by now.
    QTest::qWait(1500);
    expectForm(false, countdown(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_button->isEnabled(); }, 3500));
    // Measured from the second lock, so time spent in the first one does not count towards the
    // three seconds.
    EXPECT_GE(sinceRestart.elapsed(), 2700);
    expectForm(true, kSignIn);
}

TEST_F(LoginScreenTest, ZeroOrNegativeLockUnlocksAtOnceAlsoDuringACountdown) {
    for (int seconds : {0, -5, std::numeric_limits<int>::min()}) {
        m_screen.lockFor(seconds);
        expectForm(true, kSignIn);

        m_screen.lockFor(3);
        m_screen.lockFor(seconds);
        expectForm(true, kSignIn);
        QTest::qWait(1200);
        SCOPED_TRACE(seconds);
        expectForm(true, kSignIn);
    }
}

TEST_F(LoginScreenTest, LoadingAndErrorsDuringACountdownLeaveItLocked) {
    m_screen.setLoading(true);
    // Locking while busy replaces the busy text with the countdown.
    m_screen.lockFor(1);

    m_screen.setLoading(false);
    // Ending the busy state must not unlock the form, or a finished login attempt would cut the
    // wait short.
    expectForm(false, countdown(1));
    m_screen.setLoading(true);
    // Starting it again must not cover the countdown with the busy text either.
    expectForm(false, countdown(1));
    m_screen.setError("Слишком много попыток. Попробуйте через минуту.");
    EXPECT_FALSE(m_error->isHidden());

    ASSERT_TRUE(QTest::qWaitFor([&] { return m_button->isEnabled(); }, 2500));
    // The last loading call was setLoading(true), yet the end of the countdown leaves the form
    // ready and not busy.
    expectForm(true, kSignIn);
    // The lock running out does not clear the error, so the reason stays readable once the form is
    // usable again.
    EXPECT_FALSE(m_error->isHidden());
}

// Disabling the form takes the focus away; enabling it again gives it back to the field it was
// in, and to the password field when the button had it.
TEST_F(LoginScreenTest, TheFocusReturnsToItsFieldAfterBusyAndAfterTheLock) {
    ASSERT_NO_FATAL_FAILURE(showActive());
    struct Case {
        const char* name;
        std::function<void()> focus;
        std::function<void()> busyThenBack;
        QLineEdit* expected;
    };
    const auto failedSignIn = [&] {
        m_screen.setLoading(true);
        m_screen.setError("Неверный e-mail или пароль");
        m_screen.setLoading(false);
    };
    const auto lock = [&] {
        m_screen.setLoading(true);
        m_screen.setLoading(false);
        m_screen.lockFor(1);
        ASSERT_FALSE(m_button->isEnabled());
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_button->isEnabled(); }, 2500));
    };
    const std::vector<Case> cases = {
        {"Return in the password field, failed", [&] { m_password->setFocus(); }, failedSignIn,
         m_password},
        {"a click on the button, failed", [&] { m_button->setFocus(); }, failedSignIn, m_password},
        {"the e-mail field", [&] { m_email->setFocus(); }, failedSignIn, m_email},
        {"the lock after a click", [&] { m_button->setFocus(); }, lock, m_password},
        {"the lock from the e-mail field", [&] { m_email->setFocus(); }, lock, m_email},
    };
    for (const Case& c : cases) {
        c.focus();
        c.busyThenBack();
        EXPECT_EQ(QApplication::focusWidget(), c.expected) << c.name;
        QTest::keyClicks(QApplication::focusWidget(), "x");
        EXPECT_TRUE(c.expected->text().endsWith("x")) << c.name << ": typing goes nowhere";
    }
}

TEST_F(LoginScreenTest, ClearPasswordLeavesTheEmail) {
    m_email->setText("steve@example.org");
    m_password->setText("secret");

    m_screen.clearPassword();

    EXPECT_EQ(m_password->text(), "");
    EXPECT_EQ(m_email->text(), "steve@example.org");
}
