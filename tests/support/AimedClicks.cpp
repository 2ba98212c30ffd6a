/*
 * Makes mouse clicks that ui::ClickGuard judges like a player's, by giving them times from the
 * guard's own clock. The direct helpers wait out the double-click interval, stamp QTest's counter
 * and click through the window; the queued one posts its second click from another thread.
 */
#include "support/AimedClicks.h"

#include "ui/ClickGuard.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QStyleHints>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <chrono>

namespace qel::test {

namespace {

constexpr int kMarginMs = 50;

QPoint centreInItsWindow(QWidget* target) {
    return target->mapTo(target->window(), target->rect().center());
}

} // namespace

// A negative offset works through unsigned wrap: -100 becomes 4294967196, and adding that takes
// 100 off the clock.
void stampTestClicksAt(int32_t offsetMs) {
    // The counter is an int; the guard compares the low 32 bits, which survive the wrap.
    const uint32_t at = ui::ClickGuard::inputClockNow() + static_cast<uint32_t>(offsetMs);
    QTest::lastMouseTimestamp = static_cast<int>(at);
}

void waitUntilClicksCount() {
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + kMarginMs);
    stampTestClicksAt();
}

void clickAsAPlayer(QWidget* target) {
    waitUntilClicksCount();
    // The window handle exists only once the top-level widget has a native window, so show it
    // first.
    QTest::mouseClick(target->window()->windowHandle(), Qt::LeftButton, {},
                      centreInItsWindow(target));
}

void doubleClickAsAPlayer(QWidget* target) {
    waitUntilClicksCount();
    QTest::mouseDClick(target->window()->windowHandle(), Qt::LeftButton, {},
                       centreInItsWindow(target));
}

void postClick(QWindow* window, const QPointF& local, uint32_t madeAt) {
    const QPointF global = window->mapToGlobal(local.toPoint());
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // postEvent takes ownership and deletes the event after delivery, so it must come from the
        // heap.
        auto* event =
            new QMouseEvent(type, local, global, Qt::LeftButton,
                            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                            Qt::NoModifier, QPointingDevice::primaryPointingDevice());
        event->setTimestamp(madeAt);
        QCoreApplication::postEvent(window, event);
    }
}

std::jthread doubleClickWithTheSecondQueued(QWidget* target, int gapMs) {
    clickAsAPlayer(target);
    QWindow* window = target->window()->windowHandle();
    // Worked out before the thread starts, because widgets may be used only on the GUI thread.
    const QPointF local = centreInItsWindow(target);
    return std::jthread([window, local, gapMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        // The clock is read when the click is posted, so time spent in the queue does not make it
        // look later.
        postClick(window, local, ui::ClickGuard::inputClockNow());
    });
}

} // namespace qel::test
