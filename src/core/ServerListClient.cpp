/*
 * Requests the server list over HTTP with the caller's token, parses the JSON body and answers
 * through a signal: serversLoaded with the list, or fetchFailed with a text.
 */
#include "core/ServerListClient.h"

#include "config/Config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace qel::core {

ServerListClient::ServerListClient(QObject* parent)
    : QObject(parent) {}

void ServerListClient::fetchServers(const std::string& accessToken) {
    m_http.setBearerToken(accessToken);
    const network::HttpResponse response =
        m_http.get(config::Config::instance().endpointUrl(&config::Endpoints::serverList));
    // Returns before m_servers is touched, so a failed request leaves the earlier list in place.
    if (!response.succeeded()) {
        const std::string error =
            fmt::format("Failed to fetch server list (HTTP {})", response.statusCode);
        spdlog::error("{}", error);
        Q_EMIT fetchFailed(QString::fromStdString(error));
        return;
    }
    // An object without "servers" counts as an empty list, which replaces the old one and is
    // reported as loaded; malformed JSON or a body that is no object throws instead.
    try {
        // Read whole before it replaces the list, so a bad entry keeps the previous one.
        m_servers = nlohmann::json::parse(response.body)
                        .value("servers", std::vector<models::ServerInfo>{});
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse server list: {}", e.what());
        Q_EMIT fetchFailed(QStringLiteral("Invalid server list format"));
        return;
    }
    spdlog::info("Loaded {} servers", m_servers.size());
    Q_EMIT serversLoaded(m_servers);
}

} // namespace qel::core
