#pragma once

#include "Accounts.h"
#include "Options.h"
#include "PackGenerator.h"
#include "Throttle.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qel::localservice {

// The web service's routes on 127.0.0.1: account, server list, access check, launcher checks,
// and the demo server's pack manifest and files. Every route but health and the launcher check
// wants a current bearer token.
class LocalService {
public:
    // The account and its sessions are kept in the state file of the options' data folder.
    LocalService(const Options& options, Pack pack, Account account, std::vector<Tokens> sessions);

    // Binds 127.0.0.1 at the port (0: any free one); false when that fails.
    bool bind(int port);
    // Serves until stop(); answers false when the server could not run.
    bool listen();
    void stop();

    std::string baseUrl() const;

private:
    void addAccountRoutes();
    void addServerRoutes();
    void addLauncherRoutes();
    void addPackRoutes();

    // The profile behind the request's bearer token; when there is none the response is
    // already the 401 answer.
    std::optional<Profile> authorise(const httplib::Request& request,
                                     httplib::Response& response) const;
    // The demo server's pack when the player may fetch it; otherwise the response holds the
    // refusal (unknown server: 404, closed server: 403).
    const Pack* packFor(const std::string& serverId, httplib::Response& response) const;
    nlohmann::json serverList() const;
    nlohmann::json manifest() const;
    void serveFile(const PackFileEntry& entry, httplib::Response& response);

    const Options m_options;
    Accounts m_accounts;
    const Pack m_pack;
    Throttle m_throttle;
    int m_port = 0;
    httplib::Server m_server; // last: its worker threads stop before the rest goes
};

} // namespace qel::localservice
