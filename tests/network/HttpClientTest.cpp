/*
 * Runs the client against local HTTP and HTTPS servers and checks three things side by side: the
 * requests the server recorded, the HttpResponse handed back, and the lines that were logged. Many
 * tests walk a table of cases, with SCOPED_TRACE naming the one that failed. Routes are registered
 * before the client calls them, and a log capture is created before the call whose lines it is to
 * hold. Where a server serves several cases and its requests are compared by position or count,
 * the record is cleared first. The plain calls come first; downloads, which write to disk and have
 * their own limit and time-out, follow in a second suite.
 */
#include "network/HttpClient.h"

#include "app/Logging.h"
#include "support/ForkedChild.h"
#include "support/LogCapture.h"
#include "support/ScriptedRoutes.h"
#include "support/TempDir.h"
#include "support/TestArchive.h"
#include "support/TestHttpServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

using namespace qel;
using network::HttpClient;
using network::HttpResponse;
using test::LogCapture;
using test::TempDir;
using test::TestHttpServer;

namespace fs = std::filesystem;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

// Picks the client method a table row exercises, so one table can cover calls whose signatures
// differ.
enum class Call { Get, Post, Download };

// One row of the header test: how to set up the client, what to send, and which headers the server
// must or must not have seen. Headers not listed in expected are not checked.
struct HeaderCase {
    const char* name;
    Call call;
    // May be left empty for a client used as constructed; the test checks for that before calling
    // it.
    std::function<void(HttpClient&)> prepare;
    // Reaches the client for Get and Post only, since perform does not pass it on for Download.
    HttpClient::ExtraHeaders extra;
    // Header name with its one expected value, or nullopt when it must be absent.
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
};

// Sends every kind of call to /echo, so the server needs a GET route there for Get and Download
// and a POST route for Post. The extra headers are dropped for Download, and downloadDir matters
// to Download alone.
HttpResponse perform(HttpClient& client, Call call, const TestHttpServer& server,
                     const HttpClient::ExtraHeaders& extra, const fs::path& downloadDir) {
    switch (call) {
    case Call::Get:
        return client.get(server.url("/echo"), extra);
    case Call::Post:
        return client.post(server.url("/echo"), R"({"a":1})", extra);
    case Call::Download:
        return client.downloadFile(server.url("/echo"), (downloadDir / "echo.bin").string());
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enumeration, where running off the end would be undefined behaviour.
    return {};
}

// An address where nothing listens: the port of a server that has already stopped.
std::string unreachableUrl(const std::string& path) {
    // The address is built while the server is still running and has a port; the server is
    // destroyed as the function returns.
    const TestHttpServer server;
    return server.url(path);
}

// Keeps the messages logged at exactly the error level, in the order captured. Comparing the
// result with a one-element vector therefore checks both the text and that there was no second
// error, while debug and info lines do not disturb it.
std::vector<std::string> errorLines(const LogCapture& log) {
    std::vector<std::string> errors;
    for (const auto& line : log.lines()) {
        if (line.level == spdlog::level::err) {
            errors.push_back(line.message);
        }
    }
    return errors;
}

// 64 MiB of zeros in about 64 KiB.
const std::string& zeroBomb() {
    // 1 << 20 zeros are 1 MiB, and 64 times that is 64 MiB, eight times the 8 MiB answer bound.
    // The static is compressed once, on first use, and the returned reference stays valid for
    // later tests.
    static const std::string bomb = test::TestArchive::gzipped(std::string(1 << 20, '\0'), 64);
    return bomb;
}

// Serves a body of the given size in 1 MiB chunks, so that no length is announced.
void replyChunkedZeros(TestHttpServer& server, const std::string& method, std::size_t size) {
    // The size is captured by value because the handler runs after this function has returned.
    server.on(method, "/echo", [size](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            kOctetStream, [size](std::size_t offset, httplib::DataSink& sink) {
                // The provider is called again with a growing offset until it reports the end. For
                // 8388609 bytes it sends eight full pieces, then one of a single byte, and the
                // next call finds offset equal to size and finishes.
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                // The template argument is spelled out because 1 << 20 is an int and the remainder
                // a size_t, from which std::min could not deduce one type.
                const std::string piece(std::min<std::size_t>(1 << 20, size - offset), '\0');
                // Passing on the result of write stops the provider once the client has hung up,
                // which is what happens when an answer passes the bound.
                return sink.write(piece.data(), piece.size());
            });
    });
}

} // namespace

// Success needs both a status from 200 to 299 and an empty error. The pairs 199/200 and 299/300
// pin the two ends, and the last row shows that a good status does not outweigh an error, as when
// the answer arrived but could not be stored.
TEST(HttpResponse, SuccessTestAcceptsOnly2xxWithoutError) {
    const struct {
        int32_t status;
        const char* error;
        bool succeeded;
    } cases[] = {
        {199, "", false},   {200, "", true},
        {204, "", true},    {299, "", true},
        {300, "", false},   {404, "", false},
        {0, "", false},     {-1, "", false},
        {0, "boom", false}, {200, "Failed to write output file: /x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " '" + c.error + "'");
        // The extra parentheses keep the preprocessor from splitting the braced initializer at its
        // commas into several macro arguments.
        EXPECT_EQ((HttpResponse{c.status, {}, c.error}.succeeded()), c.succeeded);
    }
}

TEST(HttpClient, SendsTheStandardHeadersTokenAndExtras) {
    // Returns a preparation step that holds its own copy of the token, since the parameter is gone
    // by the time the step runs.
    const auto setToken = [](std::string token) {
        return [token](HttpClient& client) {
            client.setBearerToken(token);
        };
    };
    // In the row with two extras, 'X' (88) sorts before 'x' (120), so x-probe is the later one and
    // its value "lower" is expected. In the post row the client's own Content-Type has to beat the
    // caller's, the reverse of Accept, where the caller's value wins.
    const std::vector<HeaderCase> cases{
        {"fresh client",
         Call::Get,
         {},
         {},
         {{"User-Agent", "DidOraruruz/0.1.0"},
          {"Accept", "application/json"},
          {"Authorization", std::nullopt},
          {"Content-Type", std::nullopt}}},
        {"bearer token", Call::Get, setToken("tok-1"), {}, {{"Authorization", "Bearer tok-1"}}},
        {"cleared token",
         Call::Get,
         [](HttpClient& client) {
             // A token is set first so that clearing has something to remove; otherwise the row
             // would only repeat the fresh client.
             client.setBearerToken("tok-1");
             client.clearBearerToken();
         },
         {},
         {{"Authorization", std::nullopt}}},
        {"empty token",
         Call::Get,
         [](HttpClient& client) {
             client.setBearerToken("tok-1");
             // An empty token must remove the header altogether, not send "Bearer " with nothing
             // after it.
             client.setBearerToken("");
         },
         {},
         {{"Authorization", std::nullopt}}},
        {"lower-case accept replaces Accept",
         Call::Get,
         {},
         {{"accept", "text/plain"}},
         {{"Accept", "text/plain"}, {"User-Agent", "DidOraruruz/0.1.0"}}},
        {"of two extras differing in case the later in byte order wins",
         Call::Get,
         {},
         {{"X-Probe", "upper"}, {"x-probe", "lower"}},
         {{"X-Probe", "lower"}}},
        {"post overrides an extra Content-Type",
         Call::Post,
         setToken("tok-2"),
         {{"content-type", "text/plain"}},
         {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"Authorization", "Bearer tok-2"}}},
        {"download carries Accept and the token",
         Call::Download,
         setToken("tok-3"),
         {},
         {{"User-Agent", "DidOraruruz/0.1.0"},
          {"Accept", "application/json"},
          {"Authorization", "Bearer tok-3"}}},
    };

    TestHttpServer server;
    server.reply("GET", "/echo", 200, "{}");
    server.reply("POST", "/echo", 200, "{}");
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case whose request never arrived could be judged by the request of the
        // case before it.
        server.clearRequests();
        // A new client for each row keeps a token set in one row out of the next.
        HttpClient client;
        // Calling an empty std::function would throw std::bad_function_call.
        if (c.prepare) {
            c.prepare(client);
        }
        EXPECT_TRUE(perform(client, c.call, server, c.extra, dir.path()).succeeded());
        const auto request = server.lastRequest();
        ASSERT_TRUE(request.has_value());
        for (const auto& [name, value] : c.expected) {
            SCOPED_TRACE(name);
            if (!value) {
                EXPECT_FALSE(request->hasHeader(name));
                continue;
            }
            // The count catches a client that adds its header beside the caller's instead of
            // replacing it: that would give 2 even if the value looked up below were the right
            // one.
            EXPECT_EQ(request->headers.count(name), 1u);
            EXPECT_EQ(request->header(name), *value);
        }
    }
}

// A 404 is a completed exchange: status and body are kept and error stays empty, so succeeded() is
// false on account of the status alone. Callers can thus tell a refusal by the server from a
// failure to reach it.
TEST(HttpClient, HttpErrorStatusIsNoTransportError) {
    TestHttpServer server;
    server.reply("GET", "/missing", 404, R"({"error":"not found"})");
    LogCapture log;
    const auto response = HttpClient().get(server.url("/missing"));

    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(response.body, R"({"error":"not found"})");
    EXPECT_EQ(response.error, "");
    EXPECT_FALSE(response.succeeded());
    // One line at all levels together: the request itself at debug. The 404 adds none.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(spdlog::level::debug, "GET " + server.url("/missing")));
}

TEST(HttpClient, UnreachableHostIsReportedWithOneErrorLine) {
    const TempDir dir;
    const struct {
        Call call;
        // A format pattern with two slots, filled with the address and then the response's own
        // error text.
        const char* line;
    } cases[] = {{Call::Get, "GET {} failed: {}"},
                 {Call::Post, "POST {} failed: {}"},
                 {Call::Download, "Download {} failed: {}"}};
    const std::string url = unreachableUrl("/echo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        HttpClient client;
        HttpResponse response;
        switch (c.call) {
        case Call::Get:
            response = client.get(url);
            break;
        case Call::Post:
            response = client.post(url, "{}");
            break;
        case Call::Download:
            response = client.downloadFile(url, (dir.path() / "file.bin").string());
            break;
        }
        EXPECT_EQ(response.statusCode, 0);
        // An empty error would let the comparison below pass with a log line that gives no reason.
        ASSERT_FALSE(response.error.empty());
        // The reason is taken from the response, so the test fixes only that log and response
        // agree, not the wording. fmt::runtime is needed because the pattern is picked at run time
        // and cannot be checked at compile time.
        EXPECT_EQ(errorLines(log),
                  std::vector<std::string>{fmt::format(fmt::runtime(c.line), url, response.error)});
        // Matters for the Download row: a failed connection must not leave an empty file behind.
        EXPECT_FALSE(fs::exists(dir.path() / "file.bin"));
    }
}

// A service answer, compressed or not, is cut off past the bound: one error line, no body.
TEST(HttpClient, AnswersPastTheBoundEndAsAFailure) {
    constexpr std::size_t kBound = HttpClient::kMaxAnswerBytes;
    // 8 × 1048576 = 8388608. The number is written out instead of being built from kBound, so a
    // change to the limit shows up here as well.
    const std::string failure = "Answer larger than 8388608 bytes";
    struct Case {
        const char* name;
        std::function<void(TestHttpServer&, const std::string& method)> serve;
        // True only for the row that stays within the bound; the others keep the default and must
        // fail.
        bool arrives = false;
    };
    const std::vector<Case> cases = {
        {"gzip of zeros",
         [](TestHttpServer& server, const std::string& method) {
             test::replyEncoded(server, method, "/echo", zeroBomb(), "gzip");
         }},
        {"gzip of gzip of zeros",
         [](TestHttpServer& server, const std::string& method) {
             // Undoing the outer layer yields only about 64 KiB, far below the bound; the inner
             // one then grows to 64 MiB. The bound must therefore hold for the fully decoded body,
             // not just for the first layer.
             test::replyEncoded(server, method, "/echo", test::TestArchive::gzipped(zeroBomb()),
                                "gzip, gzip");
         }},
        {"plain, its length announced",
         [](TestHttpServer& server, const std::string& method) {
             // One byte over is the smallest excess, here with a length the client could read
             // before the body.
             test::replyEncoded(server, method, "/echo", std::string(kBound + 1, 'a'), "identity");
         }},
        {"plain, in chunks",
         [](TestHttpServer& server, const std::string& method) {
             // The same single byte too many, but with no length to read in advance, so the client
             // has to count what it receives.
             replyChunkedZeros(server, method, kBound + 1);
         }},
        {"exactly the bound, as gzip",
         [](TestHttpServer& server, const std::string& method) {
             // The bound is inclusive and counts decoded bytes: a body that unpacks to exactly
             // 8388608 bytes still arrives whole.
             test::replyEncoded(server, method, "/echo",
                                test::TestArchive::gzipped(std::string(kBound, '\0')), "gzip");
         },
         true},
    };
    const TempDir dir;
    // Downloads are left out because they store the bytes undecoded and take their limit as an
    // argument.
    for (const auto& [call, method] :
         {std::pair{Call::Get, "GET"}, std::pair{Call::Post, "POST"}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            TestHttpServer server;
            c.serve(server, method);
            LogCapture log;
            HttpClient client;

            const HttpResponse response = perform(client, call, server, {}, dir.path());
            // The status is 200 even in the failing rows, because it came in before the body was
            // cut off. A caller that looked at the status alone would take the empty body for the
            // answer.
            EXPECT_EQ(response.statusCode, 200);
            if (c.arrives) {
                EXPECT_TRUE(response.succeeded());
                EXPECT_EQ(response.body, std::string(kBound, '\0'));
                EXPECT_TRUE(errorLines(log).empty());
            } else {
                EXPECT_EQ(response.error, failure);
                EXPECT_TRUE(response.body.empty());
                EXPECT_EQ(errorLines(log),
                          std::vector<std::string>{std::string(method) + " " + server.url("/echo") +
                                                   " failed: " + failure});
            }
        }
    }
}

TEST(HttpClient, PostSendsTheBodyAndLogsOnlyItsLength) {
    TestHttpServer server;
    server.reply("POST", "/login", 200, "{}");
    const TempDir dir;
    // A real log file is used here instead of a capture, so that the whole text the application's
    // logging setup writes can be searched.
    const fs::path logFile = dir.path() / "launcher.log";
    // Kept so that it can be put back; setup affects the process-wide default logger that other
    // tests share.
    const auto previousLogger = spdlog::default_logger();
    app::Logging::setup(logFile);

    const std::string body = R"({"password":"hunter2-секрет","username":"steve"})";
    const auto response = HttpClient().post(server.url("/login"), body);
    // Lines still buffered would be missing from the file read below, and the search for the
    // password would then prove nothing.
    spdlog::default_logger()->flush();
    // Restored before the checks, since a failing ASSERT leaves the test at once, and before the
    // directory holding the log file is removed.
    spdlog::set_default_logger(previousLogger);

    EXPECT_TRUE(response.succeeded());
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest()->method, "POST");
    EXPECT_EQ(server.lastRequest()->body, body);
    const std::string logged = test::readFile(logFile);
    // The length is in bytes, not characters: in UTF-8 the six Cyrillic letters take two bytes
    // each, so this 48-character body is logged as "(54B body)". Finding the line also shows that
    // the request was logged at all, which gives the next check its meaning.
    EXPECT_NE(logged.find("POST " + server.url("/login") + " (" + std::to_string(body.size()) +
                          "B body)"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
}

TEST(HttpClient, NoCookieSurvivesACall) {
    TestHttpServer server;
    server.on("GET", "/login", [](const httplib::Request&, httplib::Response& response) {
        // Path=/ makes the cookie apply to /check too, so its absence there cannot be put down to
        // a path that does not match.
        response.set_header("Set-Cookie", "session=abc; Path=/");
        response.set_content("{}", "application/json");
    });
    server.reply("GET", "/check", 200, "{}");
    // Both calls must go through this one client; a second client would have no cookie to carry
    // over anyway.
    HttpClient client;
    ASSERT_TRUE(client.get(server.url("/login")).succeeded());
    ASSERT_TRUE(client.get(server.url("/check")).succeeded());
    EXPECT_FALSE(server.lastRequest()->hasHeader("Cookie"));
}

TEST(HttpClient, RedirectedPostKeepsItsMethodAndBody) {
    TestHttpServer server;
    // With these statuses many HTTP clients repeat a POST as a GET without a body. The test
    // requires the method, body and content type to survive instead.
    for (const int status : {301, 302, 303}) {
        server.on("POST", "/moved" + std::to_string(status),
                  [status](const httplib::Request&, httplib::Response& response) {
                      response.set_redirect("/target", status);
                  });
    }
    // Only POST is registered for /target, so a redirect followed as a GET would not get this
    // answer.
    server.reply("POST", "/target", 200, R"({"arrived":true})");
    const std::string body = R"({"email":"a@b.c"})";

    for (const int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        server.clearRequests();
        const auto response =
            HttpClient().post(server.url("/moved" + std::to_string(status)), body);
        EXPECT_TRUE(response.succeeded()) << response.statusCode << " " << response.error;
        EXPECT_EQ(response.body, R"({"arrived":true})");
        // Filtered by path because the server also records the request to the /moved address.
        const auto arrived = server.requestsTo("/target");
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].method, "POST");
        EXPECT_EQ(arrived[0].body, body);
        EXPECT_EQ(arrived[0].header("Content-Type"), "application/json");
    }
}

// Cookies live for one call, including the redirects it follows. A sign-in that sets a cookie and
// redirects therefore works, yet the next call on the same client starts without it.
TEST(HttpClient, CookiesOfARedirectReachItsTargetButNotTheNextCall) {
    TestHttpServer server;
    server.on("GET", "/sign-in", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "session=abc; Path=/");
        response.set_redirect("/landing");
    });
    server.reply("GET", "/landing", 200, "{}");
    const TempDir dir;
    const struct {
        const char* name;
        std::function<HttpResponse(HttpClient&)> call;
    } cases[] = {
        {"get",
         [&](HttpClient& client) {
             return client.get(server.url("/sign-in"));
         }},
        {"download",
         [&](HttpClient& client) {
             return client.downloadFile(server.url("/sign-in"),
                                        (dir.path() / "landing.json").string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        HttpClient client;
        ASSERT_TRUE(c.call(client).succeeded());
        ASSERT_TRUE(client.get(server.url("/landing")).succeeded());
        const auto landings = server.requestsTo("/landing");
        // The first landing is the redirect's target, the second the direct call after it; the
        // indexes below rely on that order of arrival.
        ASSERT_EQ(landings.size(), 2u);
        EXPECT_EQ(landings[0].header("Cookie"), "session=abc");
        EXPECT_FALSE(landings[1].hasHeader("Cookie"));
    }
}

TEST(HttpClient, RedirectsAreFollowedUpToFifty) {
    TestHttpServer server;
    test::redirect(server, "/old", "/new");
    server.reply("GET", "/new", 200, R"({"moved":true})");
    // Redirects to itself, so only the client's own limit can end the call.
    test::redirect(server, "/loop", "/loop");
    HttpClient client;

    const auto moved = client.get(server.url("/old"));
    EXPECT_TRUE(moved.succeeded());
    EXPECT_EQ(moved.statusCode, 200);
    EXPECT_EQ(moved.body, R"({"moved":true})");

    const auto looping = client.get(server.url("/loop"));
    EXPECT_FALSE(looping.succeeded());
    EXPECT_FALSE(looping.error.empty());
    // 51 is the first request plus the 50 redirects followed; the redirect in the 51st answer is
    // no longer obeyed.
    EXPECT_EQ(server.requestsTo("/loop").size(), 51u);
}

TEST(HttpClient, RequestTimeOutEndsAStalledRequest) {
    TestHttpServer server;
    server.on("GET", "/stall", [&server](const httplib::Request&, httplib::Response& response) {
        // Far longer than the time allowed below, so a quick return can only come from the
        // client's time-out.
        server.stall(std::chrono::seconds(20));
        response.set_content("{}", "application/json");
    });
    LogCapture log;
    HttpClient client;
    client.setRequestTimeout(1);

    const auto started = std::chrono::steady_clock::now();
    const auto response = client.get(server.url("/stall"));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // The time-out is 1 second; the other two are slack for a busy machine, still well short of
    // the 20-second stall.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
    EXPECT_TRUE(
        log.has(spdlog::level::err, "GET " + server.url("/stall") + " failed: " + response.error));
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
    test::TestHttpsServer server;
    server.reply("GET", "/secure", 200, "{}");
    const auto response = HttpClient().get(server.url("/secure"));

    EXPECT_EQ(response.statusCode, 0);
    EXPECT_NE(response.error.find("SSL certificate problem"), std::string::npos) << response.error;
    // The certificate is refused during the TLS handshake, before any HTTP is sent, so neither
    // headers nor a token could have reached the server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClientDownload, CreatesMissingParentDirectories) {
    TestHttpServer server;
    server.reply("GET", "/file", 200, "payload", kOctetStream);
    const TempDir dir;
    // Neither a nor a/b exists yet, so more than one level has to be created.
    const std::string dest = (dir.path() / "a" / "b" / "file.bin").string();
    LogCapture log;

    const auto response = HttpClient().downloadFile(server.url("/file"), dest);

    EXPECT_TRUE(response.succeeded());
    EXPECT_EQ(response.statusCode, 200);
    // The payload goes to the file only; body stays empty for a download that succeeds.
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(test::readFile(dest), "payload");
    EXPECT_TRUE(log.has(spdlog::level::info, "Downloading " + server.url("/file") + " -> " + dest));
}

// The destination is opened before anything is sent, so a path that cannot be written costs no
// request. What stood in the way must be left as it was.
TEST(HttpClientDownload, UnopenableDestinationSendsNothing) {
    TestHttpServer server;
    server.reply("GET", "/file", 200, "payload", kOctetStream);
    const TempDir dir;
    fs::create_directory(dir.path() / "taken");
    dir.write("plain", "not a directory");
    dir.write("elsewhere", "the player's file");
    // The link points to an existing file, which opening the path in the ordinary way would follow
    // and overwrite.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
    const struct {
        const char* name;
        fs::path dest;
    } cases[] = {{"a directory is in the way", dir.path() / "taken"},
                 {"the parent is a regular file", dir.path() / "plain" / "file.bin"},
                 {"a link is in the way", dir.path() / "link"}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto response = HttpClient().downloadFile(server.url("/file"), c.dest.string());
        EXPECT_EQ(response.statusCode, 0);
        EXPECT_EQ(response.error, "Failed to open output file: " + c.dest.string());
        // The count is not reset between rows, so it must still be zero after the last one.
        EXPECT_EQ(server.requestCount(), 0u);
        // Unlike a failed transfer, this failure is told through the response alone and logs no
        // error.
        EXPECT_TRUE(errorLines(log).empty());
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    EXPECT_EQ(test::readFile(dir.path() / "plain"), "not a directory");
    EXPECT_EQ(test::readFile(dir.path() / "elsewhere"), "the player's file");
}

TEST(HttpClientDownload, HttpErrorStatusKeepsTheErrorPage) {
    TestHttpServer server;
    server.reply("GET", "/gone", 404, "<h1>Not here</h1>", "text/html");
    const TempDir dir;
    const std::string dest = (dir.path() / "page.html").string();

    const auto response = HttpClient().downloadFile(server.url("/gone"), dest);

    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(response.error, "");
    // The page is stored although the status is 404, so the presence of a file does not mean
    // success; callers have to ask succeeded() before using it.
    EXPECT_EQ(test::readFile(dest), "<h1>Not here</h1>");
}

TEST(HttpClientDownload, TransferCutOffLeavesNoFile) {
    TestHttpServer server;
    // 4000 bytes are sent against an announced 10000, so the client can tell that the transfer is
    // incomplete.
    test::replyCutOff(server, "/cut", std::string(4000, 'c'), 10000);
    const TempDir dir;
    const std::string dest = (dir.path() / "cut.bin").string();
    LogCapture log;

    const auto response = HttpClient().downloadFile(server.url("/cut"), dest);

    EXPECT_FALSE(response.succeeded());
    ASSERT_FALSE(response.error.empty());
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "Download " + server.url("/cut") + " failed: " + response.error));
}

// A file arrives byte for byte as the server sends it, whatever its content encoding says:
// a .tar.gz labelled gzip stays the .tar.gz whose digest its listing names.
TEST(HttpClientDownload, StoresTheBytesAsSentAndAsksForNoEncoding) {
    // The middle row would unpack to 64 MiB but is stored as its roughly 64 KiB, which shows that
    // a download does not expand what it receives.
    const struct {
        const char* name;
        std::string body;
        const char* encoding;
    } cases[] = {
        {"archive labelled gzip", test::TestArchive::gzipped("runtime bytes"), "gzip"},
        {"gzip of zeros labelled gzip", zeroBomb(), "gzip"},
        {"stacked encodings", test::TestArchive::gzipped(zeroBomb()), "gzip, gzip"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        test::replyEncoded(server, "GET", "/file.tar.gz", c.body, c.encoding);
        // The path is the same in every row, so each download also has to replace the file left by
        // the one before.
        const std::string dest = (dir.path() / "file.tar.gz").string();

        const auto response = HttpClient().downloadFile(server.url("/file.tar.gz"), dest);

        EXPECT_TRUE(response.succeeded()) << response.error;
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing whole binary
        // bodies.
        EXPECT_TRUE(test::readFile(dest) == c.body);
        ASSERT_TRUE(server.lastRequest());
        EXPECT_FALSE(server.lastRequest()->hasHeader("Accept-Encoding"));
    }
}

TEST(HttpClientDownload, BodyPastTheLimitFailsAndLeavesNoFile) {
    constexpr int64_t kLimit = 1000;
    const struct {
        const char* name;
        std::function<void(TestHttpServer&)> serve;
        bool arrives;
    } cases[] = {
        {"length announced past the limit",
         [](TestHttpServer& server) {
             server.reply("GET", "/file", 200, std::string(kLimit + 1, 'f'), kOctetStream);
         },
         false},
        {"chunks that pass the limit",
         [](TestHttpServer& server) {
             // 600 + 401 = 1001 with no length announced: the first chunk is within the limit and
             // may already be stored when the second passes it, so the partial file has to be
             // removed.
             test::replyChunked(server, "/file", {std::string(600, 'f'), std::string(401, 'f')});
         },
         false},
        {"exactly the limit, in chunks",
         [](TestHttpServer& server) {
             // 600 + 400 = 1000, exactly the limit, which is still accepted.
             test::replyChunked(server, "/file", {std::string(600, 'f'), std::string(400, 'f')});
         },
         true},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        c.serve(server);
        const std::string dest = (dir.path() / "file.bin").string();
        LogCapture log;

        // The limit is the last argument; the empty third one means no progress callback and the
        // null fourth one no abort flag.
        const auto response =
            HttpClient().downloadFile(server.url("/file"), dest, {}, nullptr, {}, kLimit);

        if (c.arrives) {
            EXPECT_TRUE(response.succeeded()) << response.error;
            EXPECT_EQ(test::readFile(dest), std::string(kLimit, 'f'));
        } else {
            EXPECT_EQ(response.error, "Answer larger than 1000 bytes");
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_EQ(errorLines(log),
                      std::vector<std::string>{"Download " + server.url("/file") +
                                               " failed: Answer larger than 1000 bytes"});
        }
    }
}

TEST(HttpClientDownload, FollowsARedirect) {
    TestHttpServer server;
    test::redirect(server, "/old.bin", "/new.bin");
    server.reply("GET", "/new.bin", 200, "moved payload", kOctetStream);
    const TempDir dir;
    const std::string dest = (dir.path() / "file.bin").string();

    const auto response = HttpClient().downloadFile(server.url("/old.bin"), dest);

    EXPECT_TRUE(response.succeeded());
    EXPECT_EQ(test::readFile(dest), "moved payload");
    // The redirect's own answer must not end up in the file; only the body from the final address
    // may.
    EXPECT_EQ(server.requestsTo("/new.bin").size(), 1u);
}

TEST(HttpClientDownload, ProgressReportsReceivedBytesThenAnnouncedTotal) {
    const std::string body(256 * 1024, 'p');
    // 262144 bytes split into 100000 and 162144.
    const std::vector<std::string> chunks{body.substr(0, 100000), body.substr(100000)};
    const struct {
        const char* name;
        std::function<void(TestHttpServer&)> route;
        bool lengthAnnounced;
    } cases[] = {
        {"announced length",
         [&](TestHttpServer& server) {
             // Four pieces of 64 KiB with a pause between them give the client the chance to
             // report progress before the end.
             test::replySlowly(server, "/file", body, 64 * 1024, std::chrono::milliseconds(20));
         },
         true},
        {"chunked, no length",
         [&](TestHttpServer& server) { test::replyChunked(server, "/file", chunks); }, false},
    };

    const int64_t size = static_cast<int64_t>(body.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        c.route(server);
        const TempDir dir;
        const std::string dest = (dir.path() / "file.bin").string();
        std::vector<std::pair<int64_t, int64_t>> reports;

        const auto response = HttpClient().downloadFile(
            server.url("/file"), dest,
            [&](int64_t received, int64_t total) { reports.emplace_back(received, total); });

        ASSERT_TRUE(response.succeeded()) << response.error;
        EXPECT_EQ(test::readFile(dest), body);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().first, size);
        // Without an announced length the total is reported as 0, which a progress display has to
        // read as unknown.
        const int64_t announced = c.lengthAnnounced ? size : 0;
        bool sawPartial = false;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const auto [received, total] = reports[i];
            // Even when a length is announced, reports made before it is known may carry 0.
            EXPECT_TRUE(total == 0 || total == announced) << total;
            // Received bytes may repeat from one report to the next but never go down.
            EXPECT_TRUE(i == 0 || received >= reports[i - 1].first);
            // Needs a total above the received count, so it can become true only when a length is
            // announced; that is why it is checked only there.
            sawPartial = sawPartial || (received > 0 && received < total);
        }
        if (c.lengthAnnounced) {
            EXPECT_EQ(reports.back().second, size);
            EXPECT_TRUE(sawPartial);
        }
    }
}

TEST(HttpClientDownload, AbortFlagEndsATransferEarly) {
    TestHttpServer server;
    const std::string body(512 * 1024, 'a');
    // 512 KiB in pieces of 32 KiB makes 16 pieces, spread over roughly 300 ms, leaving time to
    // abort in between.
    test::replySlowly(server, "/slow", body, 32 * 1024, std::chrono::milliseconds(20));
    const TempDir dir;
    const int64_t size = static_cast<int64_t>(body.size());

    // The full run comes first and leaves a complete file at the same path. The size check in the
    // aborted run therefore also shows that the old contents were discarded when the file was
    // opened.
    for (const bool abortMidway : {false, true}) {
        SCOPED_TRACE(abortMidway ? "flag set midway" : "flag stays clear");
        const std::string dest = (dir.path() / "slow.bin").string();
        std::atomic<bool> abort{false};
        int64_t lastReceived = 0;
        const auto response = HttpClient().downloadFile(
            server.url("/slow"), dest,
            [&](int64_t received, int64_t) {
                lastReceived = received;
                // Waits until bytes have arrived, so that the abort hits a running transfer and
                // not its start.
                if (abortMidway && received > 0) {
                    abort = true;
                }
            },
            &abort);

        if (abortMidway) {
            EXPECT_FALSE(response.error.empty());
            EXPECT_LT(lastReceived, size);
            // Left for the caller: a later download may already own that path.
            EXPECT_LT(static_cast<int64_t>(fs::file_size(dest)), size);
        } else {
            EXPECT_TRUE(response.succeeded()) << response.error;
            EXPECT_EQ(test::readFile(dest), body);
        }
    }
}

// The request time-out bounds only the connection of a download; the whole download has the
// longer download time-out.
TEST(HttpClientDownload, OutlastsTheRequestTimeOut) {
    TestHttpServer server;
    const std::string body(64 * 1024, 'd');
    // Eight pieces of 8 KiB, 250 ms apart, take at least about 1.75 seconds, longer than the
    // 1-second request time-out set below.
    test::replySlowly(server, "/slow", body, 8 * 1024, std::chrono::milliseconds(250));
    const TempDir dir;
    const std::string dest = (dir.path() / "slow.bin").string();
    HttpClient client;
    client.setRequestTimeout(1);

    const auto started = std::chrono::steady_clock::now();
    const auto response = client.downloadFile(server.url("/slow"), dest);

    // Proves that the server really was slow; a transfer finished within 1 second would say
    // nothing about the time-out.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_TRUE(response.succeeded()) << response.error;
    EXPECT_EQ(test::readFile(dest), body);
}

TEST(HttpClientDownload, AnAbortedTransferLogsOnlyThatItWasCancelled) {
    TestHttpServer server;
    test::replySlowly(server, "/slow", std::string(512 * 1024, 'a'), 16 * 1024,
                      std::chrono::milliseconds(20));
    const TempDir dir;
    const std::string url = server.url("/slow");
    LogCapture log;
    std::atomic<bool> abort{false};

    // The callback only ever turns the flag on: once set, abort || keeps it set whatever later
    // reports say.
    const auto response = HttpClient().downloadFile(
        url, (dir.path() / "slow.bin").string(),
        [&](int64_t received, int64_t) { abort = abort || received > 0; }, &abort);

    // The response still carries an error, so the caller sees that the file is incomplete; only
    // the log treats a cancellation as nothing wrong.
    EXPECT_FALSE(response.error.empty());
    EXPECT_TRUE(errorLines(log).empty());
    EXPECT_EQ(log.count("Download " + url + " cancelled"), 1);
    EXPECT_TRUE(log.has(spdlog::level::debug, "Download " + url + " cancelled"));
}

// The child ignores SIGXFSZ and may write only 64 KiB, so the 1 MiB body cannot be stored; the
// parent checks what is left on disk.
TEST(HttpClientDownload, WriteFailureIsAnErrorAndRemovesThePartialFile) {
    TestHttpServer server;
    server.reply("GET", "/big", 200, std::string(1024 * 1024, 'b'), kOctetStream);
    const TempDir dir;
    const std::string dest = (dir.path() / "big.bin").string();
    const std::string url = server.url("/big");

    // The limit is set in a child because it covers the whole process and a lowered hard limit
    // cannot normally be raised again. The exit code carries the verdict back: 2 for a limit that
    // could not be set, 3 for a wrong response, 4 for a missing log line.
    const int exitCode = test::runInChild([&] {
        // By default this signal ends the process; with it ignored, the write past the limit fails
        // with an error the client can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        LogCapture log;
        const auto response = HttpClient().downloadFile(url, dest);
        // Printed because the exit code alone does not show what the client answered.
        std::fprintf(stderr, "child: status %d, error '%s'\n", response.statusCode,
                     response.error.c_str());
        if (response.succeeded() || response.error != "Failed to write output file: " + dest) {
            return 3;
        }
        return log.has(spdlog::level::err, "Download " + url + " failed: " + response.error) ? 0
                                                                                             : 4;
    });

    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(fs::exists(dest));
}
