#pragma once

#include <QScrollArea>

namespace qel::ui {

// A frameless vertical scroll area around one widget whose height follows its width (a wrapped
// label): it asks for the height that the widget needs at the area's width, so the widget shows
// whole while the page has room, and gives way, scrolling, down to `minimumShown` pixels when
// it has not.
class FittingScrollArea : public QScrollArea {
    Q_OBJECT

public:
    FittingScrollArea(QWidget* content, int minimumShown, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int m_minimumShown;
};

} // namespace qel::ui
