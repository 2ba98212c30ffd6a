#pragma once

#include "models/ServerInfo.h"

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace qel::ui {

// The list of servers with the selected one's details. Keeps its own copy of the records so
// that row i always maps to record i.
class ServerListScreen : public QWidget {
    Q_OBJECT

public:
    explicit ServerListScreen(QWidget* parent = nullptr);

    void setServers(const std::vector<models::ServerInfo>& servers);
    void setUsername(const QString& name);
    void setStatus(const QString& text);
    // Kept in the interface, not used yet: only tests call it; the selection drives the button.
    void setPlayEnabled(bool enabled);
    // Puts the keyboard in the list, where Space and Return do no harm; left to itself the focus
    // lands on the page's first button, "Выйти".
    void focusList();

Q_SIGNALS:
    void playRequested(QString serverId);
    void settingsRequested();
    void logoutRequested();
    void refreshRequested();

private:
    void setupUi();
    void onSelectionChanged();
    void requestPlay();
    // The record of the current row, or null when no valid row is current.
    const models::ServerInfo* currentServer() const;
    // The first row that shows the server with this id, if any.
    std::optional<int> rowOf(const std::optional<std::string>& serverId) const;
    // The height of the details box for a server whose name takes two lines.
    int detailsHeightWithATwoLineName() const;

    QListWidget* m_serverList = nullptr;
    QPushButton* m_playButton = nullptr;
    QPushButton* m_settingsButton = nullptr;
    QPushButton* m_logoutButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QLabel* m_userLabel = nullptr;
    QLabel* m_detailsLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    std::vector<models::ServerInfo> m_servers;
};

} // namespace qel::ui
