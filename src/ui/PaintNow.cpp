#include "ui/PaintNow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace qel::ui {

void paintNow(QWidget* widget) {
    if (!widget->isVisible()) {
        return;
    }
    // A changed text or a switched page has only asked for its new geometry so far.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    widget->repaint();
}

} // namespace qel::ui
