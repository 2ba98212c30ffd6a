#pragma once

#include <QLabel>

namespace qel::ui {

// A one-line label for a text that the service chooses: a text wider than the label ends in
// "…" and stands whole in the tool tip. text() stays the whole text, and the label may be
// laid out narrower than it.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace qel::ui
