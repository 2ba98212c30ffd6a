#include "ui/MainWindow.h"

#include "ui/ConnectionScreen.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/ServerListScreen.h"
#include "ui/SettingsDialog.h"
#include "ui/WidgetLookup.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using qel::ui::MainWindow;

namespace {

const QColor kBackground(0x00, 0x01, 0x0E);
const QColor kText(0xc8, 0xd6, 0xe5);

// Takes the first stacked widget in the window's tree, which the first test pins as the central
// widget.
QWidget* currentPage(const MainWindow& window) {
    return window.findChild<QStackedWidget*>()->currentWidget();
}

std::string describe(const QWidget* widget) {
    const QRect at = widget->geometry();
    std::string text = widget->metaObject()->className();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text += " \"" + button->text().toStdString() + "\"";
    }
    return text + " at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " +
           std::to_string(at.width()) + "x" + std::to_string(at.height());
}

// Every shown widget below root lies inside its parent, overlaps none of its shown siblings and
// has at least its minimum height; a scroll area's own parts are its business.
void expectNothingOverlaps(const QWidget* root) {
    std::vector<const QWidget*> shown;
    for (const QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isVisible()) {
            shown.push_back(child);
        }
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const QWidget* child = shown[i];
        EXPECT_TRUE(root->rect().contains(child->geometry()))
            << describe(child) << " leaves " << describe(root);
        EXPECT_GE(child->height(), child->minimumSizeHint().height()) << describe(child);
        EXPECT_GE(child->height(), child->minimumHeight()) << describe(child);
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            EXPECT_FALSE(child->geometry().intersects(shown[j]->geometry()))
                << describe(child) << " overlaps " << describe(shown[j]);
        }
        if (!qobject_cast<const QAbstractScrollArea*>(child)) {
            expectNothingOverlaps(child);
        }
    }
}

} // namespace

TEST(MainWindow, HasItsTitleSizesAndStatusLine) {
    MainWindow window;

    EXPECT_EQ(window.windowTitle(), "DidOraruruz");
    EXPECT_EQ(window.minimumSize(), QSize(800, 520));
    EXPECT_EQ(window.size(), QSize(900, 600));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Готово");
    EXPECT_EQ(window.centralWidget(), window.findChild<QStackedWidget*>());
}

TEST(MainWindow, SignInIsCurrentUntilTheFirstSwitchAndEachScreenShowsItsPage) {
    MainWindow window;
    EXPECT_EQ(currentPage(window), window.loginScreen());

    // Sign-in comes last because it is current from the start: showing it proves a switch only
    // after another page has been up.
    const std::vector<std::pair<MainWindow::Screen, QWidget*>> cases = {
        {MainWindow::Download, window.downloadScreen()},
        {MainWindow::ServerList, window.serverListScreen()},
        {MainWindow::Connection, window.connectionScreen()},
        {MainWindow::Login, window.loginScreen()},
    };
    for (const auto& [screen, page] : cases) {
        window.showScreen(screen);
        EXPECT_EQ(currentPage(window), page) << screen;
        // The enum values double as page indexes, so reordering one without the other fails here.
        EXPECT_EQ(window.findChild<QStackedWidget*>()->currentIndex(), int(screen));
    }
}

TEST(MainWindow, EveryButtonOfTheScreensAndTheDialogShowsThePointingHand) {
    MainWindow window;
    qel::ui::SettingsDialog dialog(&window);
    for (const QWidget* root : std::vector<const QWidget*>{&window, &dialog}) {
        // findChildren walks the whole tree, so buttons on pages that are not current are checked
        // too.
        for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
            EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor)
                << button->text().toStdString();
        }
    }
}

// The window-wide sheet reaches a dialog and a message box parented to the window; without
// that parent they keep the platform's light look.
TEST(MainWindow, DialogAndMessageBoxOpenedOnTheWindowTakeItsSheet) {
    MainWindow window;
    window.show();

    qel::ui::SettingsDialog dialog(&window);
    // The sheet's colours reach a widget's palette when it is polished, so this has to come before
    // the palette is read.
    dialog.ensurePolished();
    EXPECT_EQ(dialog.palette().color(QPalette::Window), kBackground);
    EXPECT_EQ(dialog.palette().color(QPalette::WindowText), kText);

    QDialog orphan;
    orphan.ensurePolished();
    EXPECT_NE(orphan.palette().color(QPalette::Window), kBackground);

    QColor boxBackground;
    QColor boxLabelText;
    // QMessageBox::warning blocks in its own event loop, so the timer is set first and fires
    // inside that loop. It copies the colours out while the box exists, then clicks Ok, which lets
    // the call return.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        boxBackground = box->palette().color(QPalette::Window);
        // Qt gives the text label of a message box this object name.
        boxLabelText =
            box->findChild<QLabel*>("qt_msgbox_label")->palette().color(QPalette::WindowText);
        static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
    });
    QMessageBox::warning(&window, "Доступ запрещён", "Access denied");

    EXPECT_EQ(boxBackground, kBackground);
    EXPECT_EQ(boxLabelText, kText);
}

// A wrapped text inside a centred card gets the height of all its lines once shown.
TEST(MainWindow, LongTextsInTheCentredCardsAreNotCutOff) {
    MainWindow window;
    window.show();
    const QString longText = QString("Слишком много попыток, попробуйте позже. ").repeated(5);
    struct Case {
        const char* name;
        MainWindow::Screen screen;
        std::function<QLabel*()> setText;
    };
    // Each setter runs before its lookup, because the label is found by the very text just set.
    const std::vector<Case> cases = {
        {"sign-in error", MainWindow::Login,
         [&] {
             window.loginScreen()->setError(longText);
             return qel::test::label(window.loginScreen(), longText);
         }},
        {"connection status", MainWindow::Connection,
         [&] {
             window.connectionScreen()->setStatus(longText);
             return qel::test::label(window.connectionScreen(), longText);
         }},
    };
    for (const Case& c : cases) {
        window.showScreen(c.screen);
        QLabel* text = c.setText();

        // The new layout arrives through events, so the wait runs the event loop for up to a
        // second and ends as soon as the label is tall enough.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return text->height() >= text->heightForWidth(text->width()); }, 1000))
            << c.name << ": " << text->height() << " < " << text->heightForWidth(text->width());
        // Guards the check above: a text that fitted on one or two lines would pass it without
        // showing that wrapping works.
        EXPECT_GT(text->height(), 2 * text->fontMetrics().height()) << c.name;
    }
}

// At the smallest size the window allows, the server list with long texts still fits.
TEST(MainWindow, TheServerListFitsAtTheMinimumSizeWithNothingOverlapping) {
    MainWindow window;
    qel::ui::ServerListScreen* list = window.serverListScreen();
    std::vector<qel::models::ServerInfo> servers;
    for (const char* name : {"Выживание", "Творчество", "Мини-игры"}) {
        qel::models::ServerInfo server;
        server.id = name;
        // As long as the screens let a service text be: 300 characters, four lines.
        server.name = QString(name).repeated(30).left(300).toStdString();
        server.description =
            QString("Длинное описание сервера\n").repeated(3).toStdString() +
            QString("и ещё немного текста о нём ").repeated(10).left(220).toStdString();
        server.clientVersion = "1.20.1";
        server.loader = "fabric";
        servers.push_back(server);
    }
    list->setUsername(QString("Игрок с очень длинным именем ").repeated(6));
    list->setServers(servers);
    list->setStatus(QString("Ошибка: сервис ответил очень длинным текстом. ").repeated(6));
    window.showScreen(MainWindow::ServerList);
    window.resize(window.minimumSize());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);

    EXPECT_EQ(window.size(), QSize(800, 520));
    expectNothingOverlaps(&window);
}

// A long row brings up the horizontal scroll bar, in the vertical one's look.
TEST(MainWindow, TheHorizontalScrollBarIsStyledLikeTheVerticalOne) {
    MainWindow window;
    auto* rows = window.serverListScreen()->findChild<QListWidget*>();
    qel::models::ServerInfo server;
    server.name = QString("Сервер с очень длинным названием ").repeated(8).toStdString();
    window.serverListScreen()->setServers({server});
    for (int i = 0; i < 30; ++i) {
        rows->addItem(QStringLiteral("ряд"));
    }
    window.showScreen(MainWindow::ServerList);
    window.resize(window.minimumSize());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);

    QScrollBar* horizontal = rows->horizontalScrollBar();
    QScrollBar* vertical = rows->verticalScrollBar();
    ASSERT_TRUE(horizontal->isVisible());
    ASSERT_TRUE(vertical->isVisible());
    EXPECT_EQ(horizontal->height(), vertical->width());
    const QImage picture = rows->grab().toImage();
    const QPoint horizontalEnd = horizontal->mapTo(rows, QPoint(horizontal->width() - 2, 4));
    const QPoint verticalEnd = vertical->mapTo(rows, QPoint(4, vertical->height() - 2));
    EXPECT_EQ(picture.pixelColor(horizontalEnd), picture.pixelColor(verticalEnd))
        << "the scroll bars' tracks differ";
}

// The rows draw no focus frame, so the list's own border tells that the keyboard is in it.
TEST(MainWindow, TheServerListShowsWhenTheKeyboardIsInIt) {
    MainWindow window;
    auto* rows = window.serverListScreen()->findChild<QListWidget*>();
    window.serverListScreen()->setServers({qel::models::ServerInfo()});
    window.showScreen(MainWindow::ServerList);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QPoint topBorder(rows->width() / 2, 0);
    const auto borderColour = [&] {
        return rows->grab().toImage().pixelColor(topBorder);
    };

    rows->setFocus();
    ASSERT_TRUE(rows->hasFocus());
    EXPECT_EQ(borderColour(), QColor(0x26, 0xA4, 0xEF)) << "with the focus";

    qel::test::button(&window, QStringLiteral("Обновить"))->setFocus();
    ASSERT_FALSE(rows->hasFocus());
    EXPECT_EQ(borderColour(), QColor(0x1a, 0x3a, 0x5c)) << "without it";
}
