// Preloaded (LD_PRELOAD) into the launcher's real executable by tests that run it: once a
// visible button whose text is DIDORARURUZ_TEST_CLICK shows, it is clicked, once, as a player
// would click it. Nothing happens without the variable.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

namespace {

constexpr int kPollMs = 20;

QAbstractButton* visibleButton(const QString& text) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) {
            continue;
        }
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (button->text() == text && button->isVisible()) {
                return button;
            }
        }
    }
    return nullptr;
}

void startWatching(const QString& text) {
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [timer, text] {
        if (QAbstractButton* button = visibleButton(text)) {
            timer->stop();
            button->click();
        }
    });
    timer->start(kPollMs);
}

void onApplicationCreated() {
    const QString text = qEnvironmentVariable("DIDORARURUZ_TEST_CLICK");
    if (text.isEmpty()) {
        return;
    }
    // The application object is still being built here; the watch starts with its first event
    // loop, which may be that of a modal box.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [text] { startWatching(text); }, Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(onApplicationCreated)
