#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <stdexcept>

namespace qel::test {

// The one child of the given type whose text is `text`; the tests reach a screen's widgets
// only as a player sees them.
template <typename Widget> Widget* childWithText(const QWidget* root, const QString& text) {
    for (Widget* child : root->findChildren<Widget*>()) {
        if (child->text() == text) {
            return child;
        }
    }
    throw std::runtime_error("no child with text " + text.toStdString());
}

inline QAbstractButton* button(const QWidget* root, const QString& text) {
    return childWithText<QAbstractButton>(root, text);
}

inline QLabel* label(const QWidget* root, const QString& text) {
    return childWithText<QLabel>(root, text);
}

} // namespace qel::test
