#pragma once

#include <QProgressBar>

namespace qel::ui {

// A progress bar whose percentage reads wherever it stands: the part of the text over the
// chunk is drawn in the sheet's selection colour, the rest in its text colour, since one colour
// cannot stand out from both the dark groove and the bright chunk.
class ProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit ProgressBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The width of the chunk within `contents`, as the style fills it.
    int filledWidth(const QRect& contents) const;
};

} // namespace qel::ui
