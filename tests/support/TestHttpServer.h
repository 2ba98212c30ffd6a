#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string target; // path with the query, as sent
    httplib::Headers headers;
    std::string body;

    bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    // First value of the header (names compare without case), empty when absent.
    std::string header(const std::string& name) const;
};

// An HTTP server on 127.0.0.1 at an ephemeral port, run by the test itself. Routes are scripted
// with on()/reply(); every request that arrives is recorded before it is routed, and its body
// once it has been read (before an on() handler runs, or after a raw() handler has answered).
class TestHttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    TestHttpServer();
    virtual ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // "http://127.0.0.1:<port>" (or https for the TLS variant), without a trailing slash.
    std::string baseUrl() const;
    std::string url(const std::string& path) const { return baseUrl() + path; }
    int port() const { return m_port; }

    void on(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, int status,
               const std::string& body, const std::string& contentType = "application/json");

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    std::optional<RecordedRequest> lastRequest() const;
    std::size_t requestCount() const;
    void clearRequests();

    // For handlers that stall: waits for the duration, returning early (false) once the server
    // stops or releaseStalls() is called.
    bool stall(std::chrono::milliseconds duration);
    void releaseStalls();

    httplib::Server& raw() { return *m_server; }

protected:
    explicit TestHttpServer(std::unique_ptr<httplib::Server> server, bool tls);
    void start();
    void stop();

private:
    void recordBody(const httplib::Request& request, bool finished);

    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_stallChanged;
    bool m_stallsReleased = false;
    std::vector<RecordedRequest> m_requests;
    // Requests in progress and where they stand in m_requests.
    std::map<const httplib::Request*, std::size_t> m_inProgress;
};

class TestCertificate;

// The same server over TLS. By default its certificate is for 127.0.0.1, issued for this run by
// an authority that no store trusts; a test that needs another one hands it in.
class TestHttpsServer : public TestHttpServer {
public:
    TestHttpsServer();
    explicit TestHttpsServer(const TestCertificate& certificate);
};

} // namespace qel::test
