/*
 * Installs itself as an event filter on a widget and, at a paint event, asks the callback what is
 * shown and appends the answer to a list guarded by a mutex.
 */
#include "support/PaintRecorder.h"

#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <utility>

namespace qel::test {

PaintRecorder::PaintRecorder(QWidget* widget, std::function<QString()> shown)
    : m_shown(std::move(shown)) {
    widget->installEventFilter(this);
}

bool PaintRecorder::painted(const QString& shown) const {
    const std::lock_guard lock(m_mutex);
    return std::find(m_paints.begin(), m_paints.end(), shown) != m_paints.end();
}

std::vector<QString> PaintRecorder::paints() const {
    const std::lock_guard lock(m_mutex);
    return m_paints;
}

void PaintRecorder::clear() {
    const std::lock_guard lock(m_mutex);
    m_paints.clear();
}

bool PaintRecorder::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint) {
        // Asked before the lock is taken, so a slow callback does not hold up a reader on another
        // thread.
        const QString shown = m_shown();
        const std::lock_guard lock(m_mutex);
        m_paints.push_back(shown);
    }
    // The base class answers false, so the event goes on and the widget still paints.
    return QObject::eventFilter(watched, event);
}

} // namespace qel::test
