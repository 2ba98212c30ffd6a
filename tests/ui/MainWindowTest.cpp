/*
 * Checks the launcher's main window through its widget tree: its title and sizes, which page each
 * switch brings up, the cursor over buttons, and how colours and long texts come out. Each test
 * builds its own window, so no state passes between them. The colour and text tests show or polish
 * widgets before measuring them, and the message box test works from a timer inside a modal event
 * loop.
 */
#include "ui/MainWindow.h"

#include "ui/ConnectionScreen.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/ServerListScreen.h"
#include "ui/SettingsDialog.h"
#include "ui/WidgetLookup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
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
