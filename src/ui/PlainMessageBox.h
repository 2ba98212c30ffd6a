#pragma once

#include <QMessageBox>

namespace qel::ui {

// A message box for texts from outside: its text is shown as plain text, never as markup, so
// a link or an image in it stays literal and nothing is loaded or opened.
class PlainMessageBox : public QMessageBox {
    Q_OBJECT

public:
    PlainMessageBox(Icon icon, const QString& title, const QString& text,
                    StandardButtons buttons = NoButton, QWidget* parent = nullptr);

    // A box with one OK button, shown modally until it is closed, as QMessageBox's static
    // helpers show theirs.
    static void showOk(QWidget* parent, Icon icon, const QString& title, const QString& text);
};

} // namespace qel::ui
