#pragma once

#include "support/TestHttpServer.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace qel::test {

// The host of the game packs: for each published server id, a manifest at manifestUrl(id) and
// the pack's files below filesUrl(id). Files are sent as application/octet-stream so that
// their bytes arrive unchanged.
class PackHost {
public:
    using Files = std::map<std::string, std::string>;

    PackHost();
    // The same host over TLS, presenting the certificate.
    explicit PackHost(const TestCertificate& certificate);

    // The manifest lists every file with its digest and size, and the launch section as given.
    void publish(const std::string& serverId, const Files& files, const nlohmann::json& launch,
                 int javaVersion);
    // The file's request waits until releaseStalls() (or 30 seconds).
    void stall(const std::string& serverId, const std::string& path);
    void releaseStalls() { m_server->releaseStalls(); }
    // The file's request is answered 404 while withheld.
    void withhold(const std::string& serverId, const std::string& path, bool withheld);
    // Every manifest and file request must carry a bearer token that the check accepts when
    // the request arrives; others get 401.
    void requireToken(std::function<bool(const std::string& token)> accepted);
    // Each file is answered only after this long, as a slow line would deliver it.
    void delayFiles(std::chrono::milliseconds delay);

    std::string manifestUrl(const std::string& serverId) const;
    std::size_t requestsFor(const std::string& serverId, const std::string& path) const;

private:
    struct Pack {
        std::string manifest;
        Files files;
        std::set<std::string> stalled;
        std::set<std::string> withheld;
    };

    void route();

    // False, with the 401 answer set, when the request's token is not accepted.
    bool authorised(const httplib::Request& request, httplib::Response& response) const;

    void serveFile(const std::string& serverId, const std::string& path,
                   const httplib::Request& request, httplib::Response& response);

    mutable std::mutex m_mutex;
    std::map<std::string, Pack> m_packs;
    std::function<bool(const std::string&)> m_tokenAccepted;
    std::chrono::milliseconds m_fileDelay{0};
    std::unique_ptr<TestHttpServer> m_server; // last, so it stops before the packs go
};

} // namespace qel::test
