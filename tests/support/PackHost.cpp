#include "support/PackHost.h"

#include "core/FileVerifier.h"
#include "support/TestCertificate.h"

#include <chrono>
#include <utility>

namespace qel::test {

PackHost::PackHost()
    : m_server(std::make_unique<TestHttpServer>()) {
    route();
}

PackHost::PackHost(const TestCertificate& certificate)
    : m_server(std::make_unique<TestHttpsServer>(certificate)) {
    route();
}

void PackHost::route() {
    m_server->on("GET", R"(/packs/([^/]+)/manifest\.json)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     if (!authorised(request, response)) {
                         return;
                     }
                     std::lock_guard lock(m_mutex);
                     const auto pack = m_packs.find(request.matches[1]);
                     if (pack == m_packs.end()) {
                         response.status = 404;
                         return;
                     }
                     response.set_content(pack->second.manifest, "application/json");
                 });
    m_server->on("GET", R"(/packs/([^/]+)/files/(.+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     serveFile(request.matches[1], request.matches[2], request, response);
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
    const nlohmann::json manifest = {{"pack_id", serverId},
                                     {"version", "1"},
                                     {"base_url", m_server->url("/packs/" + serverId + "/files/")},
                                     {"files", listed},
                                     {"launch", launch},
                                     {"java_version", javaVersion}};
    std::lock_guard lock(m_mutex);
    Pack& pack = m_packs[serverId];
    pack.manifest = manifest.dump();
    pack.files = files;
}

void PackHost::stall(const std::string& serverId, const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_packs[serverId].stalled.insert(path);
}

std::string PackHost::manifestUrl(const std::string& serverId) const {
    return m_server->url("/packs/" + serverId + "/manifest.json");
}

std::size_t PackHost::requestsFor(const std::string& serverId, const std::string& path) const {
    return m_server->requestsTo("/packs/" + serverId + "/files/" + path).size();
}

void PackHost::withhold(const std::string& serverId, const std::string& path, bool withheld) {
    std::lock_guard lock(m_mutex);
    std::set<std::string>& paths = m_packs[serverId].withheld;
    if (withheld) {
        paths.insert(path);
    } else {
        paths.erase(path);
    }
}

void PackHost::requireToken(std::function<bool(const std::string& token)> accepted) {
    std::lock_guard lock(m_mutex);
    m_tokenAccepted = std::move(accepted);
}

void PackHost::delayFiles(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_fileDelay = delay;
}

bool PackHost::authorised(const httplib::Request& request, httplib::Response& response) const {
    std::function<bool(const std::string&)> accepted;
    {
        std::lock_guard lock(m_mutex);
        accepted = m_tokenAccepted;
    }
    const std::string prefix = "Bearer ";
    const std::string header = request.get_header_value("Authorization");
    if (!accepted || (header.starts_with(prefix) && accepted(header.substr(prefix.size())))) {
        return true;
    }
    response.status = 401;
    return false;
}

void PackHost::serveFile(const std::string& serverId, const std::string& path,
                         const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) {
        return;
    }
    bool stalled = false;
    std::chrono::milliseconds delay{0};
    std::string content;
    {
        std::lock_guard lock(m_mutex);
        const auto pack = m_packs.find(serverId);
        const auto file =
            pack == m_packs.end() ? Files::const_iterator() : pack->second.files.find(path);
        if (pack == m_packs.end() || file == pack->second.files.end() ||
            pack->second.withheld.contains(path)) {
            response.status = 404;
            return;
        }
        stalled = pack->second.stalled.contains(path);
        delay = m_fileDelay;
        content = file->second;
    }
    if (stalled) {
        m_server->stall(std::chrono::seconds(30));
    } else if (delay.count() > 0) {
        m_server->stall(delay);
    }
    response.set_content(content, "application/octet-stream");
}

} // namespace qel::test
