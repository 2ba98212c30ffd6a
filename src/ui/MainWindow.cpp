#include "ui/MainWindow.h"

#include "ui/ConnectionScreen.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/ServerListScreen.h"

#include <QStackedWidget>
#include <QStatusBar>

namespace qel::ui {

namespace {

const char* const kGlobalStyle = R"(
QMainWindow, QWidget {
    background-color: #00010E;
    color: #c8d6e5;
}
QLabel {
    background: transparent;
    color: #c8d6e5;
}
QLineEdit {
    background: #050a16;
    border: 2px solid #1a3a5c;
    border-radius: 8px;
    color: #c8d6e5;
    padding: 8px 12px;
    font-size: 14px;
    selection-background-color: #26A4EF;
}
QLineEdit:focus {
    border-color: #26A4EF;
}
QLineEdit:disabled {
    color: #636e82;
    border-color: #0e2236;
}
QGroupBox {
    background: #080d1a;
    border: 1px solid #1a3a5c;
    border-radius: 10px;
    padding: 20px 16px 12px 16px;
    margin-top: 14px;
    font-weight: 600;
}
QGroupBox::title {
    color: #26A4EF;
    subcontrol-origin: margin;
    subcontrol-position: top left;
    padding: 0 8px;
}
QListWidget {
    background: #050a16;
    border: 1px solid #1a3a5c;
    border-radius: 8px;
    color: #c8d6e5;
    outline: none;
}
/* The one sign that the keyboard is in the list: the rows draw no focus frame. */
QListWidget:focus {
    border-color: #26A4EF;
}
QListWidget::item {
    padding: 8px 12px;
    border-bottom: 1px solid #0c1e38;
}
QListWidget::item:selected {
    background: #102845;
    color: #8FFDFF;
}
QListWidget::item:hover {
    background: #0c1a30;
}
QPushButton {
    background: transparent;
    border: 2px solid #1a3a5c;
    border-radius: 8px;
    color: #c8d6e5;
    padding: 8px 16px;
    font-weight: 600;
    font-size: 13px;
}
QPushButton:hover {
    border-color: #26A4EF;
    color: #26A4EF;
}
QPushButton:pressed {
    background: #0e2240;
}
QPushButton:disabled {
    color: #636e82;
    border-color: #0e2236;
}
QProgressBar {
    background: #050a16;
    border: 1px solid #1a3a5c;
    border-radius: 5px;
    text-align: center;
    color: #c8d6e5;
    /* The part of the percentage that stands over the chunk. */
    selection-color: #00010E;
    font-size: 12px;
}
QProgressBar::chunk {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #26A4EF, stop:1 #8FFDFF);
    border-radius: 4px;
}
QSpinBox {
    background: #050a16;
    border: 2px solid #1a3a5c;
    border-radius: 8px;
    color: #c8d6e5;
    padding: 6px 10px;
}
QSpinBox:focus {
    border-color: #26A4EF;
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
    border-left: 5px solid #050a16;
    border-right: 5px solid #050a16;
    border-bottom: 5px solid #c8d6e5;
}
QSpinBox::down-arrow {
    image: none;
    width: 0;
    height: 0;
    border-left: 5px solid #050a16;
    border-right: 5px solid #050a16;
    border-top: 5px solid #c8d6e5;
}
QStatusBar {
    background: #010110;
    color: #636e82;
    border-top: 1px solid #0e2236;
    font-size: 12px;
}
QScrollBar:vertical {
    background: transparent;
    width: 8px;
    margin: 0;
}
QScrollBar::handle:vertical {
    background: #1a3a5c;
    border-radius: 4px;
    min-height: 30px;
}
QScrollBar::handle:vertical:hover {
    background: #26669a;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0;
    background: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
QScrollBar:horizontal {
    background: transparent;
    height: 8px;
    margin: 0;
}
QScrollBar::handle:horizontal {
    background: #1a3a5c;
    border-radius: 4px;
    min-width: 30px;
}
QScrollBar::handle:horizontal:hover {
    background: #26669a;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0;
    background: none;
}
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: none;
}
QDialog {
    background-color: #00010E;
    color: #c8d6e5;
}
QDialogButtonBox QPushButton {
    min-width: 80px;
    padding: 8px 20px;
}
QToolTip {
    background: #010110;
    color: #c8d6e5;
    border: 1px solid #1a3a5c;
    border-radius: 6px;
    padding: 6px 10px;
}
QMessageBox {
    background-color: #00010E;
}
QMessageBox QLabel {
    color: #c8d6e5;
}
)";

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent) {
    setupUi();
    applyGlobalStyle();
}

void MainWindow::showScreen(Screen screen) {
    m_stack->setCurrentIndex(screen);
}

void MainWindow::setupUi() {
    setWindowTitle(QStringLiteral("DidOraruruz"));
    setMinimumSize(800, 520);
    resize(900, 600);

    m_stack = new QStackedWidget(this);
    setCentralWidget(m_stack);

    m_loginScreen = new LoginScreen(this);
    m_serverListScreen = new ServerListScreen(this);
    m_downloadScreen = new DownloadScreen(this);
    m_connectionScreen = new ConnectionScreen(this);
    m_stack->addWidget(m_loginScreen);
    m_stack->addWidget(m_serverListScreen);
    m_stack->addWidget(m_downloadScreen);
    m_stack->addWidget(m_connectionScreen);

    statusBar()->showMessage(QStringLiteral("Готово"));
}

void MainWindow::applyGlobalStyle() {
    setStyleSheet(QString::fromUtf8(kGlobalStyle));
}

} // namespace qel::ui
