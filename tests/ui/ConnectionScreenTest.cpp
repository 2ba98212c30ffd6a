#include "ui/ConnectionScreen.h"

#include "support/PaintRecorder.h"
#include "ui/WidgetLookup.h"

#include <QElapsedTimer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using qel::test::button;
using qel::test::label;
using qel::ui::ConnectionScreen;

namespace {

const QString kConnecting = QStringLiteral("Подключение к серверу...");
constexpr int kIntervalMs = 150;

QString attempt(int number) {
    return QStringLiteral("Попытка подключения #%1...").arg(number);
}

class ConnectionScreenTest : public ::testing::Test {
protected:
    ConnectionScreenTest() {
        // The status as it read when each retry was asked for.
        QObject::connect(&m_screen, &ConnectionScreen::retryRequested,
                         [this] { m_textsAtRetry.append(m_status->text()); });
        m_screen.show();
    }

    // Runs the event loop while waiting, so the timer can fire. Three retries get 150 * 3 + 2000 =
    // 2450 ms. The whole list is counted, so a test that wants fresh retries has to clear it
    // first.
    bool waitForRetries(int count) {
        return QTest::qWaitFor([&] { return m_textsAtRetry.size() >= count; },
                               kIntervalMs * count + 2000);
    }

    ConnectionScreen m_screen;
    // Found by its starting text inside m_screen, so it must be declared after the screen and
    // looked up before a test changes the status.
    QLabel* m_status = label(&m_screen, kConnecting);
    QProgressBar* m_bar = m_screen.findChild<QProgressBar*>();
    QStringList m_textsAtRetry;
};

} // namespace

TEST_F(ConnectionScreenTest, TicksCountUpWithOneRetryEach) {
    QElapsedTimer sinceStart;
    qint64 firstTickMs = -1;
    QObject::connect(&m_screen, &ConnectionScreen::retryRequested, [&] {
        if (firstTickMs < 0) {
            firstTickMs = sinceStart.elapsed();
        }
    });
    sinceStart.start();
    m_screen.startRetrying(kIntervalMs);
    EXPECT_TRUE(m_textsAtRetry.isEmpty()) << "nothing at once";
    EXPECT_EQ(m_status->text(), kConnecting);

    ASSERT_TRUE(waitForRetries(3));
    // Integer arithmetic gives 135 ms, which tolerates a timer that fires a little early.
    EXPECT_GE(firstTickMs, kIntervalMs * 9 / 10) << "no tick before the interval";
    m_screen.stopRetrying();
    // Compares the first three entries because a further tick may have been recorded before the
    // stop.
    EXPECT_EQ(m_textsAtRetry.mid(0, 3), (QStringList{attempt(1), attempt(2), attempt(3)}));
}

TEST_F(ConnectionScreenTest, SecondStartCountsAgainFromOne) {
    m_screen.startRetrying(kIntervalMs);
    ASSERT_TRUE(waitForRetries(2));

    m_screen.startRetrying(kIntervalMs);
    EXPECT_EQ(m_status->text(), kConnecting);
    // Drops the first run's texts. No events are processed between the restart and this line, so
    // the next entry belongs to the new count.
    m_textsAtRetry.clear();
    ASSERT_TRUE(waitForRetries(1));
    m_screen.stopRetrying();
    EXPECT_EQ(m_textsAtRetry.first(), attempt(1));
}

TEST_F(ConnectionScreenTest, StopHidesTheBarKeepsTheTextAndEndsTheTicks) {
    m_screen.startRetrying(kIntervalMs);
    ASSERT_TRUE(waitForRetries(1));

    m_screen.stopRetrying();
    // Taken after the stop. The 450 ms wait that follows gives a leftover tick time to show up as
    // a changed size or text.
    const qsizetype retries = m_textsAtRetry.size();
    const QString text = m_status->text();
    QTest::qWait(kIntervalMs * 3);

    EXPECT_FALSE(m_bar->isVisible());
    EXPECT_EQ(m_status->text(), text);
    EXPECT_EQ(m_textsAtRetry.size(), retries);

    m_screen.startRetrying(kIntervalMs);
    EXPECT_TRUE(m_bar->isVisible());
    m_textsAtRetry.clear();
    ASSERT_TRUE(waitForRetries(1));
    m_screen.stopRetrying();
    EXPECT_EQ(m_textsAtRetry.first(), attempt(1));
}

TEST_F(ConnectionScreenTest, CloseButtonAsksToCloseInEveryState) {
    // The order matters, because "stopped" is reached from the retrying state that the entry
    // before it leaves behind.
    const std::vector<std::pair<const char*, std::function<void()>>> states = {
        {"idle",
         [] {
         }},
        {"retrying",
         [&] {
             // A one-minute interval keeps ticks out of this test.
             m_screen.startRetrying(60000);
         }},
        {"stopped",
         [&] {
             m_screen.stopRetrying();
         }},
    };
    QSignalSpy closes(&m_screen, &ConnectionScreen::closeRequested);
    QAbstractButton* close = button(&m_screen, QStringLiteral("Закрыть лаунчер"));
    for (const auto& [name, enter] : states) {
        closes.clear();
        enter();

        QTest::mouseClick(close, Qt::LeftButton);

        EXPECT_EQ(closes.count(), 1) << name;
        EXPECT_TRUE(m_screen.isVisible()) << name;
    }
}

TEST_F(ConnectionScreenTest, SetStatusOnlySetsTheText) {
    m_screen.setStatus("Сервер недоступен");
    EXPECT_EQ(m_status->text(), "Сервер недоступен");
    EXPECT_TRUE(m_bar->isVisible());
    // A maximum of 0, with the minimum also 0, makes a QProgressBar show a busy animation instead
    // of a percentage.
    EXPECT_EQ(m_bar->maximum(), 0);
}

// The check that each tick asks for blocks the event loop; the attempt's text is on screen
// before it starts.
TEST_F(ConnectionScreenTest, EachAttemptIsPaintedBeforeItsRetryIsAskedFor) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_screen));
    qel::test::PaintRecorder statusPaints(m_status, [this] { return m_status->text(); });
    QStringList paintedAtRetry;
    QObject::connect(&m_screen, &ConnectionScreen::retryRequested, [&] {
        paintedAtRetry.append(statusPaints.painted(attempt(m_textsAtRetry.size())) ? "painted"
                                                                                   : "not painted");
    });

    m_screen.startRetrying(kIntervalMs);
    ASSERT_TRUE(waitForRetries(2));
    m_screen.stopRetrying();

    EXPECT_EQ(paintedAtRetry.mid(0, 2), QStringList({"painted", "painted"}));
}
