#pragma once

#include "models/ServerInfo.h"
#include "network/HttpClient.h"

#include <QObject>
#include <QString>
#include <string>
#include <vector>

namespace qel::core {

// Fetches the game servers the player can see and keeps the last list that arrived whole.
class ServerListClient : public QObject {
    Q_OBJECT

public:
    explicit ServerListClient(QObject* parent = nullptr);

    void fetchServers(const std::string& accessToken);

Q_SIGNALS:
    void serversLoaded(const std::vector<qel::models::ServerInfo>& servers);
    void fetchFailed(const QString& error);

private:
    network::HttpClient m_http;
    std::vector<models::ServerInfo> m_servers;
};

} // namespace qel::core
