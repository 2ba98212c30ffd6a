/*
 * Runs an httplib server on a thread of its own and keeps a record of what reaches it. The
 * pre-routing hook appends a record, an on() handler fills in the body before the scripted code
 * runs, and the post-routing hook stores the body again and ends the tracking. Worker threads and
 * the test share the records, the map of requests in progress and the stall flag, all under
 * m_mutex. The hooks are installed before start(), and stop() joins the thread before the members
 * are destroyed.
 */
#include "support/TestHttpServer.h"

#include "support/TestCertificate.h"

#include <stdexcept>

namespace qel::test {

std::string RecordedRequest::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

TestHttpServer::TestHttpServer()
    : TestHttpServer(std::make_unique<httplib::Server>(), false) {
    start();
}

TestHttpServer::TestHttpServer(std::unique_ptr<httplib::Server> server, bool tls)
    : m_server(std::move(server))
    , m_tls(tls) {
    // Enough workers for stalled handlers and concurrency tests alike.
    m_server->new_task_queue = [] {
        return new httplib::ThreadPool(32);
    };
    // The server reads a request's body only after the pre-routing handler has run.
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        RecordedRequest recorded{request.method, request.path, request.target, request.headers,
                                 request.body};
        std::lock_guard lock(m_mutex);
        // The index is taken before the push: with two records present it is 2, where the new one
        // lands. An index stays right when the vector grows and moves its records, and the
        // assignment replaces any entry left by an earlier request at the same address.
        m_inProgress[&request] = m_requests.size();
        m_requests.push_back(std::move(recorded));
        // Unhandled lets httplib go on to the routes.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_server->set_post_routing_handler(
        [this](const httplib::Request& request, httplib::Response&) { recordBody(request, true); });
}

void TestHttpServer::recordBody(const httplib::Request& request, bool finished) {
    std::lock_guard lock(m_mutex);
    const auto it = m_inProgress.find(&request);
    // The entry is gone if clearRequests() ran during the request; its old index would no longer
    // fit the vector.
    if (it == m_inProgress.end()) {
        return;
    }
    m_requests[it->second].body = request.body;
    if (finished) {
        m_inProgress.erase(it);
    }
}

TestHttpServer::~TestHttpServer() {
    stop();
}

void TestHttpServer::start() {
    // Bound before the thread exists, so the port is known once start() returns.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("test HTTP server could not bind");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // A stop() soon after must find a running server to stop, or its join() could wait forever.
    while (!m_server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TestHttpServer::stop() {
    // Covers a second call, and a start() that threw before making the thread: the delegated
    // constructor had finished by then, so the destructor still runs.
    if (!m_thread.joinable()) {
        return;
    }
    // Stalled handlers have to return first, because the listening thread waits for its workers
    // before it ends.
    releaseStalls();
    m_server->stop();
    m_thread.join();
}

std::string TestHttpServer::baseUrl() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

void TestHttpServer::on(const std::string& method, const std::string& path, Handler scripted) {
    Handler handler = [this, scripted = std::move(scripted)](const httplib::Request& request,
                                                             httplib::Response& response) {
        // Stored before the scripted code runs, so a test can read the body while the handler
        // stalls. Passing false keeps the entry for the post-routing hook.
        recordBody(request, false);
        scripted(request, response);
    };
    // Routes may be added while the server runs: every request takes this lock before it is
    // routed, which orders the addition before the requests that come after it.
    std::lock_guard lock(m_mutex);
    if (method == "GET") {
        m_server->Get(path, std::move(handler));
    } else if (method == "POST") {
        m_server->Post(path, std::move(handler));
    } else if (method == "PUT") {
        m_server->Put(path, std::move(handler));
    } else if (method == "DELETE") {
        m_server->Delete(path, std::move(handler));
    } else {
        throw std::invalid_argument("unsupported method " + method);
    }
}

void TestHttpServer::reply(const std::string& method, const std::string& path, int status,
                           const std::string& body, const std::string& contentType) {
    // Captures copies, since the handler outlives this call and its arguments.
    on(method, path, [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, contentType.c_str());
    });
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> TestHttpServer::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    // requests() returns a copy, so moving from it leaves the records intact.
    for (auto& request : requests()) {
        if (request.path == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

std::optional<RecordedRequest> TestHttpServer::lastRequest() const {
    std::lock_guard lock(m_mutex);
    if (m_requests.empty()) {
        return std::nullopt;
    }
    return m_requests.back();
}

std::size_t TestHttpServer::requestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void TestHttpServer::clearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    // The indexes go with the records they point to.
    m_inProgress.clear();
}

bool TestHttpServer::stall(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    // wait_for returns the flag, hence the negation: a 500 ms stall released after 100 ms gives
    // false, one that runs its full time gives true. The flag is not reset, so later stalls return
    // false at once.
    return !m_stallChanged.wait_for(lock, duration, [this] { return m_stallsReleased; });
}

void TestHttpServer::releaseStalls() {
    {
        // Setting the flag under the lock keeps a waiter from missing the wake-up between its
        // check and its sleep.
        std::lock_guard lock(m_mutex);
        m_stallsReleased = true;
    }
    m_stallChanged.notify_all();
}

namespace {

std::unique_ptr<httplib::Server> makeTlsServer(const TestCertificate& certificate) {
    auto server =
        std::make_unique<httplib::SSLServer>(certificate.certificate(), certificate.key());
    // The SSLServer constructor reports a failure only through is_valid().
    if (!server->is_valid()) {
        throw std::runtime_error("TLS test server could not take its certificate");
    }
    return server;
}

} // namespace

// Authority and certificate are temporaries here; OpenSSL's context keeps its own references to
// the certificate and key.
TestHttpsServer::TestHttpsServer()
    : TestHttpsServer(
          TestCertificate::authority("untrusted test authority").issue("IP:127.0.0.1")) {}

TestHttpsServer::TestHttpsServer(const TestCertificate& certificate)
    : TestHttpServer(makeTlsServer(certificate), true) {
    start();
}

} // namespace qel::test
