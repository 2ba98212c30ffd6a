#include "ui/PlainMessageBox.h"

namespace qel::ui {

PlainMessageBox::PlainMessageBox(Icon icon, const QString& title, const QString& text,
                                 StandardButtons buttons, QWidget* parent)
    : QMessageBox(icon, title, QString(), buttons, parent) {
    // Set before the text, so the text is never parsed as markup, not even once.
    setTextFormat(Qt::PlainText);
    setText(text);
}

void PlainMessageBox::showOk(QWidget* parent, Icon icon, const QString& title,
                             const QString& text) {
    PlainMessageBox box(icon, title, text, Ok, parent);
    box.exec();
}

} // namespace qel::ui
