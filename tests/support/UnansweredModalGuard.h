#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QWidget;

namespace qel::test {

// Fails the test at once, naming the window, when a modal window stays open unanswered: one
// that no ModalWatcher took within a second. It then closes the window, so the test goes on
// instead of hanging in the modal loop until the time-out.
class UnansweredModalGuard : public QObject {
public:
    UnansweredModalGuard();

private:
    void poll();

    QTimer m_timer;
    QPointer<QWidget> m_waiting; // the unanswered modal window being timed
    QElapsedTimer m_since;
};

} // namespace qel::test
