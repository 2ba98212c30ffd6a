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

    void showActive() {
        m_screen.show();
        m_screen.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_screen));
    }

    LoginScreen m_screen;
    QSignalSpy m_requests{&m_screen, &LoginScreen::loginRequested};
    QLineEdit* m_email = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_button = nullptr;
    QLabel* m_error = nullptr;
};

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
    EXPECT_FALSE(m_error->isHidden());
    EXPECT_EQ(m_error->text(), "Login failed");

    m_screen.setError("");
    EXPECT_TRUE(m_error->isHidden());

    // A service text is shown as it stands, never read as markup.
    m_screen.setError("<b>Слишком много попыток</b>");
    EXPECT_FALSE(m_error->isHidden());
    EXPECT_EQ(m_error->text(), "<b>Слишком много попыток</b>");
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
    EXPECT_GE(sinceRestart.elapsed(), 2700);
    expectForm(true, kSignIn);
}

TEST_F(LoginScreenTest, ZeroOrNegativeLockShowsItsCountForOneSecond) {
    for (int seconds : {0, -5}) {
        m_screen.lockFor(seconds);
        expectForm(false, countdown(seconds));

        QTest::qWait(500);
        EXPECT_FALSE(m_button->isEnabled()) << seconds;
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_button->isEnabled(); }, 2000)) << seconds;
        expectForm(true, kSignIn);
    }
}

TEST_F(LoginScreenTest, LoadingAndErrorsDuringACountdownLeaveItLocked) {
    m_screen.setLoading(true);
    m_screen.lockFor(1);

    m_screen.setLoading(false);
    expectForm(false, countdown(1));
    m_screen.setLoading(true);
    expectForm(false, countdown(1));
    m_screen.setError("Слишком много попыток. Попробуйте через минуту.");
    EXPECT_FALSE(m_error->isHidden());

    ASSERT_TRUE(QTest::qWaitFor([&] { return m_button->isEnabled(); }, 2500));
    expectForm(true, kSignIn);
    EXPECT_FALSE(m_error->isHidden());
}
