#include "ui/ProgressBar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <algorithm>

namespace qel::ui {

ProgressBar::ProgressBar(QWidget* parent)
    : QProgressBar(parent) {
    // The sheet's "text-align: center" reaches only the style's own text drawing.
    setAlignment(Qt::AlignCenter);
}

void ProgressBar::paintEvent(QPaintEvent* /*event*/) {
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    const bool withText = option.textVisible;
    option.textVisible = false;
    painter.drawControl(QStyle::CE_ProgressBar, option);
    if (!withText || option.text.isEmpty()) {
        return;
    }
    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    QRect overChunk = contents;
    overChunk.setWidth(filledWidth(contents));
    const int flags = static_cast<int>(alignment()) | Qt::TextSingleLine;
    painter.save();
    painter.setClipRect(overChunk);
    painter.setPen(palette().color(QPalette::HighlightedText));
    painter.drawText(rect(), flags, option.text);
    painter.setClipRegion(QRegion(rect()).subtracted(overChunk));
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(rect(), flags, option.text);
    painter.restore();
}

int ProgressBar::filledWidth(const QRect& contents) const {
    const qint64 range = static_cast<qint64>(maximum()) - minimum();
    if (range <= 0) {
        return 0;
    }
    const qint64 done = static_cast<qint64>(value()) - minimum();
    return static_cast<int>(contents.width() * std::clamp<qint64>(done, 0, range) / range);
}

} // namespace qel::ui
