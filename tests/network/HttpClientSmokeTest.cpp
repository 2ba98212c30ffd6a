/*
 * Sends one GET through the client to a local test server and compares the outcome from three
 * sides: the returned response, the request the server recorded and the debug line in the log.
 */
#include "network/HttpClient.h"
#include "support/LogCapture.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

using namespace qel;

TEST(HttpClientSmoke, GetsFromTheTestServer) {
    test::LogCapture log;
    test::TestHttpServer server;
    server.reply("GET", "/hello", 200, R"({"a":1})");
    network::HttpClient client;
    const auto response = client.get(server.url("/hello"));
    EXPECT_TRUE(response.succeeded());
    EXPECT_EQ(response.body, R"({"a":1})");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest()->header("user-agent"), "DidOraruruz/0.1.0");
    EXPECT_TRUE(log.has(spdlog::level::debug, "GET " + server.url("/hello")));
}
