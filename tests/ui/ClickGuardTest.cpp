#include "ui/ClickGuard.h"

#include "support/AimedClicks.h"
#include "ui/DownloadScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"
#include "ui/WidgetLookup.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyleHints>
#include <QTest>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using qel::ui::ClickGuard;
using qel::ui::MainWindow;

namespace {

int interval() {
    return QGuiApplication::styleHints()->mouseDoubleClickInterval();
}

// A guarded button on its screen, and the request that a click on it makes.
struct Guarded {
    const char* name;
    MainWindow::Screen screen;
    const char* buttonText;
    std::function<void(MainWindow&)> prepare;
    std::function<QSignalSpy(MainWindow&)> spy;
};

const std::vector<Guarded> kGuarded = {
    {"cancel", MainWindow::Download, "Отмена",
     [](MainWindow& window) { window.downloadScreen()->reset(); },
     [](MainWindow& window) {
         return QSignalSpy(window.downloadScreen(), &qel::ui::DownloadScreen::cancelRequested);
     }},
    {"play", MainWindow::ServerList, "Играть",
     [](MainWindow& window) {
         qel::models::ServerInfo server;
         server.id = "s1";
         server.name = "Выживание";
         window.serverListScreen()->setServers({server});
     },
     [](MainWindow& window) {
         return QSignalSpy(window.serverListScreen(), &qel::ui::ServerListScreen::playRequested);
     }},
};

class ClickGuardTest : public ::testing::TestWithParam<Guarded> {
protected:
    ClickGuardTest() {
        GetParam().prepare(m_window);
        m_window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }

    // Switches away and back, as the controller does, and lets the screen come on display;
    // returns the clock just before the switch.
    uint32_t switchToTheScreen(bool letItPaint = true) {
        m_window.showScreen(MainWindow::Login);
        QTest::qWait(20);
        const uint32_t before = ClickGuard::inputClockNow();
        m_window.showScreen(GetParam().screen);
        if (letItPaint) {
            QTest::qWait(20);
        }
        return before;
    }

    QAbstractButton* guarded() const {
        return qel::test::button(m_window.findChild<QStackedWidget*>()->widget(GetParam().screen),
                                 QString::fromUtf8(GetParam().buttonText));
    }

    // A click on the button's centre, made `madeAt`, as the window system queues it.
    void postClick(uint32_t madeAt) {
        QWidget* target = guarded();
        qel::test::postClick(m_window.windowHandle(),
                             target->mapTo(&m_window, target->rect().center()), madeAt);
    }

    MainWindow m_window;
};

} // namespace

// QTest clicks stamped with the moment they stand for, against the moment of the switch.
TEST_P(ClickGuardTest, ActsOnlyOnClicksMadeAnIntervalAfterTheScreenCameOnDisplay) {
    struct Case {
        const char* made;
        std::function<int32_t(uint32_t switchedAt)> offsetFromNow;
        bool acts;
    };
    const auto now = [] {
        return ClickGuard::inputClockNow();
    };
    const std::vector<Case> cases = {
        {"before the switch", [&](uint32_t at) { return int32_t(at - now()) - 50; }, false},
        {"right after the switch", [](uint32_t) { return 0; }, false},
        {"just inside the interval",
         [&](uint32_t at) { return int32_t(at - now()) + interval() - 50; }, false},
        {"a double click's second press", [](uint32_t) { return 0; }, false},
        // A stamp an hour ahead comes from another clock: it counts from its delivery, right
        // after the switch.
        {"stamped by a clock far ahead", [](uint32_t) { return 60 * 60 * 1000; }, false},
    };
    for (const Case& c : cases) {
        QSignalSpy requests = GetParam().spy(m_window);
        const uint32_t switchedAt = switchToTheScreen();
        qel::test::stampTestClicksAt(c.offsetFromNow(switchedAt));
        if (std::string(c.made) == "a double click's second press") {
            QTest::mouseDClick(guarded(), Qt::LeftButton);
        } else {
            QTest::mouseClick(guarded(), Qt::LeftButton);
        }
        EXPECT_EQ(requests.count(), c.acts ? 1 : 0) << c.made;
    }

    QSignalSpy requests = GetParam().spy(m_window);
    switchToTheScreen();
    qel::test::waitUntilClicksCount();
    QTest::mouseClick(guarded(), Qt::LeftButton);
    EXPECT_EQ(requests.count(), 1) << "a click a full interval after the switch";
    qel::test::waitUntilClicksCount();
    QTest::mouseClick(guarded(), Qt::LeftButton);
    EXPECT_EQ(requests.count(), 2) << "the next aimed click";
}

// Input that the window system queues while a step blocks the event loop arrives afterwards,
// all at once; each click counts from when it was made.
TEST_P(ClickGuardTest, AClickQueuedWhileTheLoopWasBlockedCountsFromWhenItWasMade) {
    struct Case {
        const char* name;
        bool paintedBeforeTheBlock;
        int madeAfterMs; // after the switch, while the loop is blocked
        int blockMs;
        bool acts;
    };
    const std::vector<Case> cases = {
        {"made within the interval, delivered after it", true, 100, interval() + 300, false},
        {"made before the screen could be painted", false, interval() + 100, interval() + 400,
         false},
        {"made a full interval after the screen showed", true, interval() + 100, interval() + 400,
         true},
    };
    for (const Case& c : cases) {
        QSignalSpy requests = GetParam().spy(m_window);
        switchToTheScreen(c.paintedBeforeTheBlock);
        std::thread player([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.madeAfterMs));
            postClick(ClickGuard::inputClockNow());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(c.blockMs));
        player.join();
        QTest::qWait(50);
        EXPECT_EQ(requests.count(), c.acts ? 1 : 0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, ClickGuardTest, ::testing::ValuesIn(kGuarded),
                         [](const auto& info) { return std::string(info.param.name); });
