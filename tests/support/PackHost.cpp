/*
 * Serves game packs over a test HTTP server from an in-memory map keyed by server id. publish()
 * builds the manifest and stores it with the file contents; the two routes registered in the
 * constructor look them up for each request, so packs can be added or replaced while the server
 * runs. One mutex guards the map between the test and the request handlers.
 */
#include "support/PackHost.h"

#include "core/FileVerifier.h"

#include <chrono>

namespace qel::test {

PackHost::PackHost() {
    m_server.on("GET", R"(/packs/([^/]+)/manifest\.json)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    std::lock_guard lock(m_mutex);
                    const auto pack = m_packs.find(request.matches[1]);
                    if (pack == m_packs.end()) {
                        response.status = 404;
                        return;
                    }
                    response.set_content(pack->second.manifest, "application/json");
                });
    // The id stops at a slash but the file part may contain them:
    // "/packs/alpha/files/libraries/a.jar" gives "alpha" and "libraries/a.jar".
    m_server.on("GET", R"(/packs/([^/]+)/files/(.+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                    serveFile(request.matches[1], request.matches[2], response);
                });
}

void PackHost::publish(const std::string& serverId, const Files& files,
                       const nlohmann::json& launch, int javaVersion) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [path, content] : files) {
        listed.push_back({{"path", path},
                          {"sha256", core::FileVerifier::sha256Data(content)},
                          {"size", content.size()}});
    }
    // Digests and manifest are made before the lock is taken, so hashing large files does not hold
    // up requests.
    const nlohmann::json manifest = {{"pack_id", serverId},
                                     {"version", "1"},
                                     {"base_url", m_server.url("/packs/" + serverId + "/files/")},
                                     {"files", listed},
                                     {"launch", launch},
                                     {"java_version", javaVersion}};
    std::lock_guard lock(m_mutex);
    // Publishing an id again replaces manifest and files under one lock, so no request sees a
    // half-replaced pack. The stalled paths are kept, which also lets stall() come before
    // publish().
    Pack& pack = m_packs[serverId];
    pack.manifest = manifest.dump();
    pack.files = files;
}

void PackHost::stall(const std::string& serverId, const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_packs[serverId].stalled.insert(path);
}

std::string PackHost::manifestUrl(const std::string& serverId) const {
    return m_server.url("/packs/" + serverId + "/manifest.json");
}

std::size_t PackHost::requestsFor(const std::string& serverId, const std::string& path) const {
    // Must build the same path that the manifest's base_url leads to, or the requests would not be
    // counted.
    return m_server.requestsTo("/packs/" + serverId + "/files/" + path).size();
}

void PackHost::serveFile(const std::string& serverId, const std::string& path,
                         httplib::Response& response) {
    bool stalled = false;
    std::string content;
    {
        std::lock_guard lock(m_mutex);
        const auto pack = m_packs.find(serverId);
        // An unknown pack has no file map to search, so an empty iterator fills the place; the
        // check below tests the pack first and never compares it.
        const auto file =
            pack == m_packs.end() ? Files::const_iterator() : pack->second.files.find(path);
        if (pack == m_packs.end() || file == pack->second.files.end()) {
            response.status = 404;
            return;
        }
        // Flag and content are copied out so that the wait happens without the lock. Otherwise one
        // stalled file would block publish() and the other requests. A publish during the wait
        // does not change this answer.
        stalled = pack->second.stalled.contains(path);
        content = file->second;
    }
    if (stalled) {
        m_server.stall(std::chrono::seconds(30));
    }
    response.set_content(content, "application/octet-stream");
}

} // namespace qel::test
