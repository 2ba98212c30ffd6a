#include "app/QtTranslation.h"

#include "ui/PlainMessageBox.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <gtest/gtest.h>
#include <memory>

using qel::app::QtTranslation;
using qel::ui::PlainMessageBox;

namespace {

QStringList actionTexts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions()) {
        if (!action->isSeparator()) {
            texts << action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
        }
    }
    return texts;
}

} // namespace

TEST(QtTranslation, QtsOwnButtonsAndMenusReadRussian) {
    ASSERT_TRUE(QtTranslation::install());

    PlainMessageBox box(QMessageBox::Warning, "Заголовок", "Текст",
                        QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Close |
                            QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "Отмена");
    EXPECT_EQ(box.button(QMessageBox::Close)->text(), "Закрыть");
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')), "Да");
    EXPECT_EQ(box.button(QMessageBox::No)->text().remove(QLatin1Char('&')), "Нет");
    // Qt's Russian translation writes this one as "OK" itself.
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "OK");

    // What a right click in the sign-in fields offers.
    QLineEdit field;
    field.setText("player@example.com");
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    EXPECT_TRUE(actionTexts(*menu).contains("Копировать"))
        << actionTexts(*menu).join(", ").toStdString();
    EXPECT_TRUE(actionTexts(*menu).contains("Вставить"));
}
