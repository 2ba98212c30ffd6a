/*
 * Polls every 20 ms for the active modal window and, once the same one has gone unanswered for
 * 1000 ms, records a failure and closes it. The timer also fires inside the window's own event
 * loop, so the guard can act while the test is blocked there.
 */
#include "support/UnansweredModalGuard.h"

#include "support/ModalWatcher.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace qel::test {
namespace {

constexpr int kPollMs = 20;
constexpr qint64 kGraceMs = 1000;

} // namespace

UnansweredModalGuard::UnansweredModalGuard() {
    connect(&m_timer, &QTimer::timeout, this, &UnansweredModalGuard::poll);
    m_timer.start(kPollMs);
}

void UnansweredModalGuard::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || ModalWatcher::answered(modal)) {
        m_waiting = nullptr;
        return;
    }
    // A different window starts its own second.
    if (modal != m_waiting) {
        m_waiting = modal;
        m_since.start();
        return;
    }
    if (m_since.elapsed() < kGraceMs) {
        return;
    }
    const auto* box = qobject_cast<QMessageBox*>(modal);
    ADD_FAILURE() << "a modal window was left open: " << modal->metaObject()->className() << " \""
                  << modal->windowTitle().toStdString() << "\""
                  << (box ? ": " + box->text().toStdString() : std::string());
    // Marked before closing, so a window that stays up is not reported again.
    ModalWatcher::markAnswered(modal);
    m_waiting = nullptr;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}

} // namespace qel::test
