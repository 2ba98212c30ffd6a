#include "ui/ConnectionScreen.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/ServerListScreen.h"
#include "ui/SettingsDialog.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace qel::ui;

namespace {

// Every fixed text a freshly built screen holds, shown or not, each as "kind: text", sorted.
// The e-mail field's placeholder is an example address of the implementer's choice, so only a
// password field's placeholder counts.
std::vector<std::string> fixedTextsOf(const QWidget& root) {
    std::vector<std::string> texts;
    const auto add = [&](const char* kind, const QString& text) {
        if (!text.isEmpty()) {
            texts.push_back(std::string(kind) + ": " + text.toStdString());
        }
    };
    add("title", root.windowTitle());
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        add("label", label->text());
    }
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
        add("button", button->text());
    }
    for (const QWidget* widget : root.findChildren<QWidget*>()) {
        add("tooltip", widget->toolTip());
    }
    for (const QGroupBox* group : root.findChildren<QGroupBox*>()) {
        add("group", group->title());
    }
    for (const QLineEdit* edit : root.findChildren<QLineEdit*>()) {
        if (edit->echoMode() == QLineEdit::Password) {
            add("placeholder", edit->placeholderText());
        }
    }
    for (const QSpinBox* spin : root.findChildren<QSpinBox*>()) {
        add("suffix", spin->suffix());
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

struct Screen {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> build;
    std::vector<std::string> texts;
};

template <typename Widget> std::function<std::unique_ptr<QWidget>()> built() {
    return [] {
        return std::make_unique<Widget>();
    };
}

} // namespace

// The interface's texts are fixed Russian strings (but for "DidOraruruz" and "Email"): each
// screen shows exactly these as it is built, before the controller sets anything. The main
// window's title and status line are checked with the window.
TEST(InterfaceTextsTest, EveryScreenHoldsExactlyItsFixedTexts) {
    const std::vector<Screen> screens = {
        {"sign-in screen",
         built<LoginScreen>(),
         {"label: DidOraruruz", "label: Войдите в свой аккаунт", "label: Email", "label: Пароль",
          "placeholder: ••••••••", "button: Войти"}},
        {"server list screen",
         built<ServerListScreen>(),
         {"label: Не авторизован", "button: Выйти", "group: Серверы", "button: Обновить",
          "label: Выберите сервер для подробностей", "button: Настройки", "button: Играть"}},
        {"download screen",
         built<DownloadScreen>(),
         {"label: Подготовка...", "label: Подготовка...", "group: Общий прогресс",
          "label: 0/0 файлов", "group: Текущий файл", "label: Скорость: расчёт...", "button: Назад",
          "button: Отмена"}},
        {"connection screen",
         built<ConnectionScreen>(),
         {"label: DidOraruruz", "label: Подключение к серверу...", "button: Закрыть лаунчер"}},
        {"settings dialog",
         built<SettingsDialog>(),
         {"title: Настройки", "group: Память (RAM)", "label: Минимум RAM:", "suffix:  МБ",
          "label: Максимум RAM:", "suffix:  МБ", "group: Данные", "button: Открыть папку данных",
          "group: Обслуживание", "button: Восстановить установку",
          "tooltip: Проверить все файлы и переустановить повреждённые", "button: Применить",
          "button: Отмена"}},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        std::vector<std::string> expected = screen.texts;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(fixedTextsOf(*screen.build()), expected);
    }
}
