/*
 * Serves scripted JSON answers over a local HTTP server and points the configuration's base URL at
 * it. One catch-all handler per method leads to respond(), which looks the request up by method
 * and path, first among the answer makers and then among the fixed answers. Both maps are shared
 * between the test's thread and the server's handlers, so m_mutex guards them.
 */
#include "support/ScriptedService.h"

#include "config/Config.h"

#include <utility>

namespace qel::test {

ScriptedService::ScriptedService() {
    for (const char* method : {"GET", "POST"}) {
        m_server.on(method, ".*",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        respond(request, response);
                    });
    }
    pointConfigHere();
}

void ScriptedService::answer(const std::string& method, const std::string& path, int status,
                             const std::string& body) {
    std::lock_guard lock(m_mutex);
    // An answer maker would be found first and hide the fixed answer, so it has to go.
    m_answering.erase({method, path});
    m_answers[{method, path}] = {status, body};
}

void ScriptedService::answerEach(const std::string& method, const std::string& path,
                                 Answering answering) {
    std::lock_guard lock(m_mutex);
    m_answering[{method, path}] = std::move(answering);
}

void ScriptedService::pointConfigHere() const {
    config::Config::instance().endpoints.baseUrl = m_server.baseUrl();
}

void ScriptedService::respond(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(m_mutex);
    if (const auto answering = m_answering.find({request.method, request.path});
        answering != m_answering.end()) {
        // Runs with m_mutex held, so the maker must not call answer() or answerEach() on this
        // service: the mutex is not recursive.
        const auto [status, body] = answering->second();
        response.status = status;
        response.set_content(body, "application/json");
        return;
    }
    const auto scripted = m_answers.find({request.method, request.path});
    if (scripted == m_answers.end()) {
        response.status = 404;
        return;
    }
    response.status = scripted->second.first;
    response.set_content(scripted->second.second, "application/json");
}

std::string unreachableBaseUrl() {
    const TestHttpServer gone;
    // The URL is copied out before the server is destroyed at the end of the function.
    return gone.baseUrl();
}

} // namespace qel::test
