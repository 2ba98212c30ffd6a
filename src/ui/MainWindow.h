#pragma once

#include <QMainWindow>

class QStackedWidget;

namespace qel::ui {

class LoginScreen;
class ServerListScreen;
class DownloadScreen;
class ConnectionScreen;

// The launcher's one window: four full-window screens in a stack, a status bar and the
// window-wide style sheet that also reaches dialogs and message boxes parented to it.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // A screen's value is its page index in the stack.
    enum Screen { Login = 0, ServerList = 1, Download = 2, Connection = 3 };

    explicit MainWindow(QWidget* parent = nullptr);

    void showScreen(Screen screen);

    LoginScreen* loginScreen() const { return m_loginScreen; }
    ServerListScreen* serverListScreen() const { return m_serverListScreen; }
    DownloadScreen* downloadScreen() const { return m_downloadScreen; }
    ConnectionScreen* connectionScreen() const { return m_connectionScreen; }

private:
    void setupUi();
    void applyGlobalStyle();

    QStackedWidget* m_stack = nullptr;
    LoginScreen* m_loginScreen = nullptr;
    ServerListScreen* m_serverListScreen = nullptr;
    DownloadScreen* m_downloadScreen = nullptr;
    ConnectionScreen* m_connectionScreen = nullptr;
};

} // namespace qel::ui
