#include "ui/MainWindow.h"

#include "ui/ConnectionScreen.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/ServerListScreen.h"
#include "ui/Theme.h"

#include <QStackedWidget>
#include <QStatusBar>

namespace qel::ui {

namespace {

// The window's sheet, which every screen and dialog inherits, in pieces of a few controls each.
QString textStyle() {
    return QStringLiteral(R"(
QMainWindow, QWidget {
    background-color: %1;
    color: %2;
}
QLabel {
    background: transparent;
    color: %2;
})")
        .arg(Theme::kWindow, Theme::kText);
}

QString lineEditStyle() {
    return QStringLiteral(R"(
QLineEdit {
    background: %1;
    border: 2px solid %2;
    border-radius: 8px;
    color: %3;
    padding: 8px 12px;
    font-size: 14px;
    selection-background-color: %4;
}
QLineEdit:focus {
    border-color: %4;
}
QLineEdit:disabled {
    color: %5;
    border-color: %6;
})")
        .arg(Theme::kField, Theme::kBorder, Theme::kText, Theme::kAccent, Theme::kMutedText,
             Theme::kDimBorder);
}

QString groupBoxStyle() {
    return QStringLiteral(R"(
QGroupBox {
    background: %1;
    border: 1px solid %2;
    border-radius: 10px;
    padding: 20px 16px 12px 16px;
    margin-top: 14px;
    font-weight: 600;
}
QGroupBox::title {
    color: %3;
    subcontrol-origin: margin;
    subcontrol-position: top left;
    padding: 0 8px;
})")
        .arg(Theme::kCard, Theme::kBorder, Theme::kAccent);
}

QString listStyle() {
    return QStringLiteral(R"(
QListWidget {
    background: %1;
    border: 1px solid %2;
    border-radius: 8px;
    color: %3;
    outline: none;
}
/* The one sign that the keyboard is in the list: the rows draw no focus frame. */
QListWidget:focus {
    border-color: %4;
}
QListWidget::item {
    padding: 8px 12px;
    border-bottom: 1px solid %5;
}
QListWidget::item:selected {
    background: %6;
    color: %7;
}
QListWidget::item:hover {
    background: %8;
})")
        .arg(Theme::kField, Theme::kBorder, Theme::kText, Theme::kAccent, Theme::kRowDivider,
             Theme::kRowSelected, Theme::kHighlight, Theme::kRowHover);
}

QString buttonStyle() {
    return QStringLiteral(R"(
QPushButton {
    background: transparent;
    border: 2px solid %1;
    border-radius: 8px;
    color: %2;
    padding: 8px 16px;
    font-weight: 600;
    font-size: 13px;
}
QPushButton:hover {
    border-color: %3;
    color: %3;
}
QPushButton:pressed {
    background: %4;
}
QPushButton:disabled {
    color: %5;
    border-color: %6;
})")
        .arg(Theme::kBorder, Theme::kText, Theme::kAccent, Theme::kPressed, Theme::kMutedText,
             Theme::kDimBorder);
}

QString progressBarStyle() {
    return QStringLiteral(R"(
QProgressBar {
    background: %1;
    border: 1px solid %2;
    border-radius: 5px;
    text-align: center;
    color: %3;
    /* The part of the percentage that stands over the chunk. */
    selection-color: %4;
    font-size: 12px;
}
QProgressBar::chunk {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %5, stop:1 %6);
    border-radius: 4px;
})")
        .arg(Theme::kField, Theme::kBorder, Theme::kText, Theme::kWindow, Theme::kAccent,
             Theme::kHighlight);
}

QString spinBoxStyle() {
    return QStringLiteral(R"(
QSpinBox {
    background: %1;
    border: 2px solid %2;
    border-radius: 8px;
    color: %3;
    padding: 6px 10px;
}
QSpinBox:focus {
    border-color: %4;
}
QSpinBox::up-button, QSpinBox::down-button {
    background: transparent;
    border: none;
    width: 20px;
}
/* Qt mitres a border only against opaque neighbours, so the sides take the field's colour
   where transparent ones would leave a bar instead of a triangle. */
QSpinBox::up-arrow {
    image: none;
    width: 0;
    height: 0;
    border-left: 5px solid %1;
    border-right: 5px solid %1;
    border-bottom: 5px solid %3;
}
QSpinBox::down-arrow {
    image: none;
    width: 0;
    height: 0;
    border-left: 5px solid %1;
    border-right: 5px solid %1;
    border-top: 5px solid %3;
})")
        .arg(Theme::kField, Theme::kBorder, Theme::kText, Theme::kAccent);
}

QString statusBarStyle() {
    return QStringLiteral(R"(
QStatusBar {
    background: %1;
    color: %2;
    border-top: 1px solid %3;
    font-size: 12px;
})")
        .arg(Theme::kBar, Theme::kMutedText, Theme::kDimBorder);
}

// Written out for each direction: a sheet has no rule that names both.
QString scrollBarStyle(const QString& direction, const QString& thickness, const QString& length) {
    return QStringLiteral(R"(
QScrollBar:%1 {
    background: transparent;
    %2: 8px;
    margin: 0;
}
QScrollBar::handle:%1 {
    background: %4;
    border-radius: 4px;
    min-%3: 30px;
}
QScrollBar::handle:%1:hover {
    background: %5;
}
QScrollBar::add-line:%1, QScrollBar::sub-line:%1 {
    %3: 0;
    background: none;
}
QScrollBar::add-page:%1, QScrollBar::sub-page:%1 {
    background: none;
})")
        .arg(direction, thickness, length, Theme::kBorder, Theme::kScrollHandleHover);
}

QString dialogStyle() {
    return QStringLiteral(R"(
QDialog {
    background-color: %1;
    color: %2;
}
QDialogButtonBox QPushButton {
    min-width: 80px;
    padding: 8px 20px;
}
QToolTip {
    background: %3;
    color: %2;
    border: 1px solid %4;
    border-radius: 6px;
    padding: 6px 10px;
}
QMessageBox {
    background-color: %1;
}
QMessageBox QLabel {
    color: %2;
})")
        .arg(Theme::kWindow, Theme::kText, Theme::kBar, Theme::kBorder);
}

QString globalStyle() {
    return textStyle() + lineEditStyle() + groupBoxStyle() + listStyle() + buttonStyle() +
           progressBarStyle() + spinBoxStyle() + statusBarStyle() +
           scrollBarStyle(QStringLiteral("vertical"), QStringLiteral("width"),
                          QStringLiteral("height")) +
           scrollBarStyle(QStringLiteral("horizontal"), QStringLiteral("height"),
                          QStringLiteral("width")) +
           dialogStyle() + QStringLiteral("\n");
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent) {
    setupUi();
    applyGlobalStyle();
}

// Asking for the page that is already current changes nothing.
void MainWindow::showScreen(Screen screen) {
    m_stack->setCurrentIndex(screen);
}

void MainWindow::setupUi() {
    setWindowTitle(QStringLiteral("DidOraruruz"));
    setMinimumSize(800, 520);
    resize(900, 600);

    // The window takes ownership of its central widget, and the stack in turn becomes the parent
    // of each page added to it.
    m_stack = new QStackedWidget(this);
    setCentralWidget(m_stack);

    m_loginScreen = new LoginScreen(this);
    m_serverListScreen = new ServerListScreen(this);
    m_downloadScreen = new DownloadScreen(this);
    m_connectionScreen = new ConnectionScreen(this);
    // The order of these calls fixes the page indexes 0 to 3 and must match the values of Screen.
    // If the second and third were swapped, showScreen(Download) would open the server list. The
    // first page added becomes the current one, so the window starts on the login screen.
    m_stack->addWidget(m_loginScreen);
    m_stack->addWidget(m_serverListScreen);
    m_stack->addWidget(m_downloadScreen);
    m_stack->addWidget(m_connectionScreen);

    // The first statusBar() call creates the bar. With no timeout given, the message stays until
    // another replaces it.
    statusBar()->showMessage(QStringLiteral("Готово"));
}

void MainWindow::applyGlobalStyle() {
    setStyleSheet(globalStyle());
}

} // namespace qel::ui
