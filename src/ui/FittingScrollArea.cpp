#include "ui/FittingScrollArea.h"

#include <QResizeEvent>
#include <algorithm>

namespace qel::ui {

FittingScrollArea::FittingScrollArea(QWidget* content, int minimumShown, QWidget* parent)
    : QScrollArea(parent)
    , m_minimumShown(minimumShown) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setWidget(content);
}

QSize FittingScrollArea::sizeHint() const {
    const int width = viewport()->width() > 0 ? viewport()->width() : widget()->sizeHint().width();
    return {widget()->sizeHint().width(), widget()->heightForWidth(width)};
}

QSize FittingScrollArea::minimumSizeHint() const {
    return {widget()->minimumSizeHint().width(), std::min(sizeHint().height(), m_minimumShown)};
}

void FittingScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The height needed follows the width.
    if (event->size().width() != event->oldSize().width()) {
        updateGeometry();
    }
}

} // namespace qel::ui
