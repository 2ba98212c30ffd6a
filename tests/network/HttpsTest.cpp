// Transfers over real TLS. This program trusts one authority made for the run (SSL_CERT_FILE set
// before the first test), which is what the process's certificate store holds for good.
#include "core/FileVerifier.h"
#include "network/DownloadManager.h"
#include "network/HttpClient.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestCertificate.h"
#include "support/TestHttpServer.h"
#include "support/TrustedTestAuthority.h"

#include <QSignalSpy>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/ssl.h>
#include <set>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

using namespace qel;
using network::DownloadManager;
using network::HttpClient;
using test::LogCapture;
using test::TempDir;
using test::TestCertificate;
using test::TestHttpsServer;
using test::TrustedTestAuthority;
namespace fs = std::filesystem;

namespace {

// The initialiser is run for its side effect, together with this file's static initialisation and
// so ahead of any test body. The pointer is not read afterwards, hence the attribute. Installing
// from inside a test could come after the first TLS connection, when a change of bundle is no
// longer noticed.
[[maybe_unused]] const auto* const kTrusted = TrustedTestAuthority::install();

const TestCertificate& trusted() {
    return TrustedTestAuthority::instance().authority();
}

// Reduces a capture to what counts as a failure report, so that a test can demand exactly one such
// line whatever else was logged at lower levels.
std::vector<test::LogLine> errorLines(const LogCapture& log) {
    std::vector<test::LogLine> errors;
    for (auto& line : log.lines()) {
        // spdlog's levels rise with severity, so the comparison keeps err and critical and drops
        // warn and below.
        if (line.level >= spdlog::level::err) {
            errors.push_back(std::move(line));
        }
    }
    return errors;
}

} // namespace

TEST(Https, ServiceRequestsSucceedWithTheTrustedAuthority) {
    // The certificate has to name the host as the URL gives it. The server is reached by address,
    // so the name is an IP entry; a DNS entry is what the refusal test uses to provoke a mismatch.
    TestHttpsServer server(trusted().issue("IP:127.0.0.1"));
    server.reply("GET", "/servers", 200, R"([{"id":"main"}])");
    server.reply("POST", "/auth/login", 200, R"({"access_token":"t"})");
    HttpClient client;
    client.setBearerToken("token");

    const auto listed = client.get(server.url("/servers"));
    const auto signedIn = client.post(server.url("/auth/login"), R"({"email":"a@b"})");

    EXPECT_TRUE(listed.succeeded()) << listed.error;
    EXPECT_EQ(listed.body, R"([{"id":"main"}])");
    EXPECT_TRUE(signedIn.succeeded()) << signedIn.error;
    EXPECT_EQ(signedIn.body, R"({"access_token":"t"})");
    // Stops the test here if a request is missing, because the lines below index the first two.
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer token");
    EXPECT_EQ(server.requests()[1].body, R"({"email":"a@b"})");
}

// Only the certificate store is shared: every request still opens its own connection and
// negotiates a TLS session of its own, resuming none.
TEST(Https, EachRequestHasAConnectionAndTlsSessionOfItsOwn) {
    TestHttpsServer server(trusted().issue("IP:127.0.0.1"));
    // The handler runs on the server's threads while the test body runs on this one, so the mutex
    // guards both ports and resumed.
    std::mutex mutex;
    std::set<int> ports;
    int resumed = 0;
    server.on("GET", "/ping", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        ports.insert(request.remote_port);
        // OpenSSL returns 1 for a resumed session and 0 for a full handshake, so the sum counts
        // resumptions.
        resumed += SSL_session_reused(request.ssl);
        response.set_content("{}", "application/json");
    });
    const TempDir dir;

    HttpClient client;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(client.get(server.url("/ping")).succeeded());
        const std::string dest = (dir.path() / std::to_string(i)).string();
        // The gets share one client while each download has a fresh one, so reuse would show both
        // within a client and between clients.
        EXPECT_TRUE(HttpClient().downloadFile(server.url("/ping"), dest).succeeded());
    }

    std::lock_guard lock(mutex);
    // Three rounds of one get and one download make six connections. A connection used twice would
    // insert the same client port again and leave the set smaller.
    EXPECT_EQ(ports.size(), 6u);
    EXPECT_EQ(resumed, 0);
}

TEST(Https, APackBatchDownloadsOverTls) {
    TestHttpsServer server(trusted().issue("IP:127.0.0.1"));
    const TempDir dir;
    std::vector<network::DownloadTask> tasks;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "file" + std::to_string(i);
        // Sizes run from 1000 to 8700 bytes and the fill letter from 'a' to 'l', so a file that
        // received another's content differs in both length and bytes.
        const std::string content(1000 + 700 * i, static_cast<char>('a' + i));
        server.reply("GET", "/files/" + name, 200, content, "application/octet-stream");
        tasks.push_back({server.url("/files/" + name),
                         (dir.path() / "pack" / name).string(),
                         core::FileVerifier::sha256Data(content),
                         static_cast<int64_t>(content.size()),
                         {}});
    }
    DownloadManager manager;
    // The spy has to be connected before start(), or a completion signalled early would go
    // unrecorded.
    QSignalSpy completed(&manager, &DownloadManager::allCompleted);

    manager.enqueue(std::move(tasks));
    manager.start();

    // wait() runs an event loop for up to 30 seconds, which lets signals queued from other threads
    // arrive. The assertion also protects the front() calls below, which need a recorded emission.
    ASSERT_TRUE(completed.wait(30000));
    EXPECT_TRUE(completed.front().front().toBool());
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(test::readFile(dir.path() / "pack" / ("file" + std::to_string(i))),
                  std::string(1000 + 700 * i, static_cast<char>('a' + i)));
    }
}

// The store is read at the first TLS connection of the process and kept: the bundle going
// away afterwards changes nothing.
TEST(Https, TheTrustedBundleIsReadOncePerProcess) {
    TestHttpsServer server(trusted().issue("IP:127.0.0.1"));
    server.reply("GET", "/ping", 200, "{}");
    // Makes sure the store has been read even when this test runs alone. A failure here returns
    // before the bundle is moved.
    ASSERT_TRUE(HttpClient().get(server.url("/ping")).succeeded());
    const fs::path bundle = TrustedTestAuthority::instance().bundle();
    const fs::path aside = bundle.string() + ".aside";
    fs::rename(bundle, aside);

    const auto response = HttpClient().get(server.url("/ping"));
    // Put back before the result is looked at, so the bundle is in its place again for whatever
    // follows.
    fs::rename(aside, bundle);

    EXPECT_TRUE(response.succeeded()) << response.error;
}

// Each refusal is one error line from the transfer; the server never sees a request and a
// download leaves no file.
TEST(Https, CertificatesThatDoNotHoldAreRefused) {
    using Clock = TestCertificate::Clock;
    // Each case spoils one property and keeps the others valid: the signer, the name or the
    // validity period. The reason expected is therefore the only one that can apply.
    const struct {
        const char* name;
        std::function<TestCertificate()> certificate;
        std::string reason;
    } cases[] = {
        {"unknown authority",
         [] { return TestCertificate::authority("unknown authority").issue("IP:127.0.0.1"); },
         "SSL certificate problem: unable to get local issuer certificate"},
        {"another host", [] { return trusted().issue("DNS:other.example"); },
         "no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"expired",
         [] {
             // The validity period began two days ago and ended one day ago, so a clock that is a
             // few hours off does not change the outcome.
             return trusted().issue("IP:127.0.0.1", Clock::now() - std::chrono::hours(48),
                                    Clock::now() - std::chrono::hours(24));
         },
         "SSL certificate problem: certificate has expired"},
    };
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        TestHttpsServer server(refusal.certificate());
        server.reply("GET", "/servers", 200, "[]");
        server.reply("GET", "/file", 200, "payload", "application/octet-stream");
        const TempDir dir;
        const std::string dest = (dir.path() / "file").string();

        LogCapture requestLog;
        const auto response = HttpClient().get(server.url("/servers"));
        // Zero stands for no HTTP status at all, since the handshake fails before a response can
        // exist.
        EXPECT_EQ(response.statusCode, 0);
        EXPECT_NE(response.error.find(refusal.reason), std::string::npos) << response.error;
        const auto requestErrors = errorLines(requestLog);
        ASSERT_EQ(requestErrors.size(), 1u);
        EXPECT_EQ(requestErrors[0].message,
                  "GET " + server.url("/servers") + " failed: " + response.error);

        // A second capture begins after the request has been checked, so the single error line
        // expected from it belongs to the download.
        LogCapture downloadLog;
        const auto download = HttpClient().downloadFile(server.url("/file"), dest);
        EXPECT_NE(download.error.find(refusal.reason), std::string::npos) << download.error;
        const auto downloadErrors = errorLines(downloadLog);
        ASSERT_EQ(downloadErrors.size(), 1u);
        EXPECT_EQ(downloadErrors[0].message,
                  "Download " + server.url("/file") + " failed: " + download.error);
        EXPECT_FALSE(fs::exists(dest));
        // Checked after both attempts, so it covers the request and the download alike.
        EXPECT_EQ(server.requestCount(), 0u);
    }
}
