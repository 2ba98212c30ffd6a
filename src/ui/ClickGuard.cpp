#include "ui/ClickGuard.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QInputEvent>
#include <QStyleHints>
#include <chrono>

namespace qel::ui {

namespace {

// A stamp further ahead than this, or older than any blocking step lasts, comes from another
// clock (a remote display, a test's synthetic one); such a click counts from its delivery.
constexpr int32_t kMaxAheadMs = 1000;
constexpr int32_t kMaxQueuedMs = 10 * 60 * 1000;

// a - b on a clock that wraps at 32 bits.
int32_t since(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

} // namespace

ClickGuard::ClickGuard(QAbstractButton* button)
    : QObject(button) {
    button->installEventFilter(this);
    if (button->isVisible()) {
        m_awaitingPaint = true;
    }
}

uint32_t ClickGuard::inputClockNow() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ms);
}

bool ClickGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
        m_shownAt.reset();
        m_awaitingPaint = true;
        break;
    case QEvent::Hide:
        m_shownAt.reset();
        m_awaitingPaint = false;
        break;
    case QEvent::Paint:
        if (m_awaitingPaint) {
            m_awaitingPaint = false;
            m_shownAt = inputClockNow();
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (!aimed(static_cast<const QInputEvent&>(*event))) {
            event->accept();
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

bool ClickGuard::aimed(const QInputEvent& event) const {
    if (!m_shownAt) {
        return false;
    }
    const uint32_t now = inputClockNow();
    uint32_t madeAt = static_cast<uint32_t>(event.timestamp());
    const int32_t age = since(now, madeAt);
    if (age < -kMaxAheadMs || age > kMaxQueuedMs) {
        madeAt = now;
    }
    return since(madeAt, *m_shownAt) >= QGuiApplication::styleHints()->mouseDoubleClickInterval();
}

} // namespace qel::ui
