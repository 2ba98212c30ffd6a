#pragma once

#include "support/ScopedConfig.h"
#include "support/TestHttpServer.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

// The web service's stand-in: one scripted answer per method and path, changeable between
// calls (unscripted requests get 404). While it lives, the configuration's base URL points at
// it; the configuration as it was comes back afterwards.
class ScriptedService {
public:
    ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    void answer(const std::string& method, const std::string& path, int status,
                const std::string& body);
    // An answer made anew for each request, for one that must change with time (fresh tokens);
    // it replaces a scripted answer to the same request.
    using Answering = std::function<std::pair<int, std::string>()>;
    void answerEach(const std::string& method, const std::string& path, Answering answering);
    // Points the configuration's base URL here again (after a test moved it elsewhere).
    void pointConfigHere() const;

    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        return m_server.requestsTo(path);
    }
    std::size_t requestCount() const { return m_server.requestCount(); }
    void clearRequests() { m_server.clearRequests(); }

private:
    void respond(const httplib::Request& request, httplib::Response& response);

    ScopedConfig m_savedConfig;
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> m_answers;
    std::map<std::pair<std::string, std::string>, Answering> m_answering;
    TestHttpServer m_server; // last, so it stops before the answers go
};

// A base URL on 127.0.0.1 where nothing listens any more.
std::string unreachableBaseUrl();

} // namespace qel::test
