/*
 * Runs the server list client against a scripted HTTP service and watches its two outcomes, a
 * loaded list or a failure text, together with the log lines and the request headers. The fixture
 * records the ids of each loaded list and keeps a pointer to the list itself, so a test can look
 * again after a later fetch. Results are checked straight after fetchServers, with no event loop
 * run in between, so the signals have to arrive before that call returns.
 */
#include "core/ServerListClient.h"

#include "config/Config.h"
#include "support/LogCapture.h"
#include "support/ScriptedService.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace qel;
using models::ServerInfo;

namespace {

const std::string kListPath = "/api/servers/";

// The second entry carries only an id, which lets a test see the default for a field that is
// absent.
const std::string kTwoServers = R"({"servers":[
    {"id":"survival","name":"Выживание","description":"d","client_version":"1.20.1",
     "loader":"fabric","pack_manifest_url":"https://cdn.example.org/s.json",
     "recommended_ram_mb":6144},
    {"id":"creative"}]})";

class ServerListClientTest : public ::testing::Test {
protected:
    ServerListClientTest() {
        QObject::connect(&m_client, &core::ServerListClient::serversLoaded,
                         [this](const std::vector<ServerInfo>& servers) {
                             // Only the address is kept, so later reads through it show what the
                             // list holds at that moment, not what it held when the signal came.
                             m_lastList = &servers;
                             // One inner list is added per signal, even for an empty server list.
                             // The outer size therefore counts the signals.
                             m_loadedIds.emplace_back();
                             for (const ServerInfo& server : servers) {
                                 m_loadedIds.back().push_back(server.id);
                             }
                         });
    }

    // Members are built in the order they are declared: the log capture and the service exist
    // before the client, and the spy comes after the client it needs to attach to.
    test::LogCapture m_log;
    test::ScriptedService m_service;
    core::ServerListClient m_client;
    QSignalSpy m_failed{&m_client, &core::ServerListClient::fetchFailed};
    // The list the signal carried, by reference: the client's own kept list.
    const std::vector<ServerInfo>* m_lastList = nullptr;
    std::vector<std::vector<std::string>> m_loadedIds;
};

} // namespace

TEST_F(ServerListClientTest, LoadsTheEntriesInTheAnswersOrderWithTheBearer) {
    m_service.answer("GET", kListPath, 200, kTwoServers);

    m_client.fetchServers("token-1");

    ASSERT_EQ(m_loadedIds.size(), 1u);
    EXPECT_EQ(m_loadedIds[0], (std::vector<std::string>{"survival", "creative"}));
    const ServerInfo& first = m_lastList->front();
    EXPECT_EQ(first.name, "Выживание");
    EXPECT_EQ(first.clientVersion, "1.20.1");
    EXPECT_EQ(first.packManifestUrl, "https://cdn.example.org/s.json");
    EXPECT_EQ(first.recommendedRamMb, 6144);
    // The "creative" entry names no memory size, so the default of 4096 applies.
    EXPECT_EQ(m_lastList->back().recommendedRamMb, 4096);
    EXPECT_EQ(m_failed.count(), 0);
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Loaded 2 servers"));
    EXPECT_EQ(m_service.requestsTo(kListPath).at(0).header("Authorization"), "Bearer token-1");
}

TEST_F(ServerListClientTest, AnEmptyObjectIsAnEmptyList) {
    m_service.answer("GET", kListPath, 200, "{}");

    m_client.fetchServers("token-1");

    ASSERT_EQ(m_loadedIds.size(), 1u);
    EXPECT_TRUE(m_loadedIds[0].empty());
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Loaded 0 servers"));
}

// One good fetch comes first, then a row of bad ones on the same client. In the third case entry
// "a" is valid and only "b" is bad, so a client that stored entries as it read them would end up
// with "a" in front instead of "survival". The 401 case sends a perfectly readable list, which
// shows that the status decides before the body does.
TEST_F(ServerListClientTest, AFailedFetchReportsItsTextAndKeepsTheEarlierList) {
    struct Case {
        int status;
        std::string body;
        bool unreachable;
        std::string text;
        std::string logLine;
    };
    const std::string invalid = "Invalid server list format";
    const std::vector<Case> cases = {
        {200, "[]", false, invalid,
         "Failed to parse server list: [json.exception.type_error.306] cannot use value() with "
         "array"},
        {200, R"({"servers":null})", false, invalid,
         "Failed to parse server list: [json.exception.type_error.302] type must be array, but "
         "is null"},
        {200, R"({"servers":[{"id":"a"},{"id":"b","recommended_ram_mb":"2048"}]})", false, invalid,
         "Failed to parse server list: [json.exception.type_error.302] type must be number, but "
         "is string"},
        {200, R"({"servers":[{"id":"a"},[]]})", false, invalid,
         "Failed to parse server list: [json.exception.type_error.306] cannot use value() with "
         "array"},
        {401, kTwoServers, false, "Failed to fetch server list (HTTP 401)",
         "Failed to fetch server list (HTTP 401)"},
        {0, "", true, "Failed to fetch server list (HTTP 0)",
         "Failed to fetch server list (HTTP 0)"},
    };
    m_service.answer("GET", kListPath, 200, kTwoServers);
    m_client.fetchServers("token-1");
    ASSERT_EQ(m_loadedIds.size(), 1u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + " " + std::to_string(c.status));
        // Spy and log are emptied per case, so the count of one and the log line belong to this
        // fetch alone.
        m_failed.clear();
        m_log.clear();
        m_service.answer("GET", kListPath, c.status, c.body);
        if (c.unreachable) {
            // The address lives in the shared configuration, which the client consults for its
            // next request; no answer arrives and the status is reported as 0.
            config::Config::instance().endpoints.baseUrl = test::unreachableBaseUrl();
        }

        m_client.fetchServers("token-1");
        // Restored before the assertions, since a failing ASSERT leaves the test at once and would
        // skip it.
        m_service.pointConfigHere();

        ASSERT_EQ(m_failed.count(), 1);
        EXPECT_EQ(m_failed.at(0).at(0).toString().toStdString(), c.text);
        EXPECT_TRUE(m_log.has(spdlog::level::err, c.logLine));
        // Still the one load from the start: a failed fetch must not announce a list.
        EXPECT_EQ(m_loadedIds.size(), 1u);
        ASSERT_EQ(m_lastList->size(), 2u);
        EXPECT_EQ(m_lastList->front().id, "survival");
    }
}

TEST_F(ServerListClientTest, AnEmptyTokenSendsNoAuthorization) {
    m_service.answer("GET", kListPath, 200, "{}");

    // The empty token sits between two real ones, so a header left over from the first request
    // would show up on the second.
    for (const std::string token : {"token-1", "", "token-2"}) {
        m_client.fetchServers(token);
    }

    const auto requests = m_service.requestsTo(kListPath);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_FALSE(requests[1].hasHeader("Authorization"));
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer token-2");
}
