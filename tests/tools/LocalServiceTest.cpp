/*
 * Runs the demo service as a child process and checks it from outside: its HTTP answers, the files
 * it leaves on disk, its output and its exit codes. The helpers turn a request into an Answer, a
 * status with parsed JSON, so that a test reads as a request and the status it must get. Tests on
 * the fixture begin with a running service and a signed-in token; the others start a
 * LocalServiceProcess with the options or data folder they are about. The access token of a
 * sign-in goes into the bearer header of later requests, the refresh token into the body of
 * refresh and sign-out. Restart tests run one process after another on the same data folder, and
 * the earlier one must be gone before the next can start.
 */
#include "core/FileVerifier.h"
#include "support/LocalServiceProcess.h"
#include "support/LogText.h"
#include "support/TempDir.h"

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

using namespace qel;
using nlohmann::json;
using test::digestsByPath;
using test::LocalServiceProcess;
using test::occurrences;
namespace fs = std::filesystem;

namespace {

// For tests to which the size of the pack does not matter; the determinism test leaves it out
// because it measures the full pack.
const std::vector<std::string> kSmall = {"--small-pack"};
// Relative to the pack folder, so it serves both as a path on disk and as the end of a URL. It has
// no character that needs percent-encoding and may go into a request as it stands.
constexpr const char* kGameJar = "libraries/qel/demo-game/1.0/demo-game.jar";

// Makes a new client on each call, so download threads do not share one.
httplib::Client clientFor(const LocalServiceProcess& service) {
    httplib::Client client("127.0.0.1", service.port());
    // Paths go out exactly as written, so that traversal attempts reach the service unchanged.
    client.set_url_encode(false);
    // Both limits are in seconds. The second one bounds the wait for more data, not the whole
    // transfer, so a slow but steady download may take longer.
    client.set_connection_timeout(5);
    client.set_read_timeout(15);
    return client;
}

// As the launcher writes a file's address: every byte but letters, digits, "-._~/" as %XX.
std::string percentEncoded(const std::string& path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    // The byte is unsigned because isalnum() does not accept negative values, and because c >> 4
    // must give a table index from 0 to 15.
    for (const unsigned char c : path) {
        // The slash is kept, so folders stay separate segments of the URL.
        if (std::isalnum(c) || std::string_view("-._~/").find(char(c)) != std::string_view::npos) {
            encoded.push_back(char(c));
        } else {
            // A space, 0x20, becomes "%20" from kDigits[2] and kDigits[0]; a two-byte UTF-8 letter
            // such as C3 A9 becomes "%C3%A9", one triple for each byte.
            encoded += {'%', kDigits[c >> 4], kDigits[c & 0x0f]};
        }
    }
    return encoded;
}

httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

struct Answer {
    // Stays 0 when no HTTP answer came at all, which the lifecycle test uses to see that the
    // service is gone.
    int status = 0;
    // Null without an answer and a discarded value when the text was not JSON; is_object() is
    // false for both.
    json body;
};

Answer answerOf(const httplib::Result& result) {
    if (!result) {
        return {};
    }
    // The last argument turns exceptions off: text that is not JSON, an empty body included, gives
    // a discarded value and the status can still be checked.
    return {result->status, json::parse(result->body, nullptr, false)};
}

Answer post(const LocalServiceProcess& service, const std::string& path, const json& body,
            const httplib::Headers& headers = {}) {
    return answerOf(clientFor(service).Post(path, headers, body.dump(), "application/json"));
}

Answer get(const LocalServiceProcess& service, const std::string& path,
           const httplib::Headers& headers = {}) {
    return answerOf(clientFor(service).Get(path, headers));
}

// Takes address and password from the process object, so it works whether or not the options named
// them. Each call opens a session of its own beside those that exist.
Answer signIn(const LocalServiceProcess& service) {
    return post(service, "/api/auth/login",
                {{"email", service.email()}, {"password", service.password()}});
}

// The sign-in must have succeeded: on a const json, operator[] needs the key to be there and does
// not add it.
std::string accessTokenOf(const Answer& login) {
    return login.body["tokens"]["access_token"].get<std::string>();
}

// Drops the status, so after a refusal the caller holds the error object and not a manifest.
json manifestOf(const LocalServiceProcess& service, const std::string& token) {
    return get(service, "/packs/demo/manifest.json", bearer(token)).body;
}

// GoogleTest builds the fixture anew for each test, so a test may end sessions or add files to the
// pack folder without disturbing the next one.
class LocalServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running, so the bodies use m_token
        // without checking it.
        ASSERT_TRUE(m_service.started()) << m_service.output();
        const Answer login = signIn(m_service);
        ASSERT_EQ(login.status, 200) << login.body.dump();
        m_token = accessTokenOf(login);
    }

    LocalServiceProcess m_service{kSmall};
    // Access token of the session opened in SetUp(). It would stop working if a test refreshed or
    // signed out that session, so such a test signs in again first.
    std::string m_token;
};

} // namespace

// The refusals the launcher meets from the real service: each request is answered with the
// status the real one would give, and never with content.
TEST_F(LocalServiceTest, RefusesWhatTheRealServiceWould) {
    enum class Auth { None, Wrong, Valid };
    struct Case {
        const char* method;
        std::string path;
        Auth auth;
        // Sent with POST only; the GET rows leave it null.
        json body;
        int status;
    };
    // Begins with the right password, so a comparison that stopped at the length of the stored one
    // would let it in.
    const std::string wrongPassword = m_service.password() + "x";
    // An unknown address gets the same 401 as a wrong password, while a password that is no string
    // or a body that is no object gets 400. An access token does not pass as a refresh token. With
    // a valid token an unknown id gives 404, "Demo" included since ids are case-sensitive, and the
    // closed pack gives 403. Paths that climb, start with a slash, hold a "." segment or a zero
    // byte, or name nothing get 403, in plain and in encoded form; an ordinary path that the pack
    // lacks gets 404.
    const std::vector<Case> cases = {
        {"POST",
         "/api/auth/login",
         Auth::None,
         {{"email", m_service.email()}, {"password", wrongPassword}},
         401},
        {"POST",
         "/api/auth/login",
         Auth::None,
         {{"email", "nobody@example.com"}, {"password", ""}},
         401},
        {"POST",
         "/api/auth/login",
         Auth::None,
         {{"email", m_service.email()}, {"password", 12}},
         400},
        {"POST", "/api/auth/login", Auth::None, json::array(), 400},
        {"POST", "/api/auth/refresh", Auth::None, {{"refresh_token", m_token}}, 401},
        {"POST", "/api/auth/refresh", Auth::None, {{"refresh_token", ""}}, 401},
        {"GET", "/api/auth/me", Auth::None, nullptr, 401},
        {"GET", "/api/auth/me", Auth::Wrong, nullptr, 401},
        {"GET", "/api/servers/", Auth::None, nullptr, 401},
        {"GET", "/api/servers/", Auth::Wrong, nullptr, 401},
        {"GET", "/api/servers/demo/access", Auth::None, nullptr, 401},
        {"GET", "/api/servers/unknown/access", Auth::Valid, nullptr, 404},
        {"GET", "/api/servers/Demo/access", Auth::Valid, nullptr, 404},
        {"GET", "/api/launcher/latest", Auth::Wrong, nullptr, 401},
        {"GET", "/packs/demo/manifest.json", Auth::None, nullptr, 401},
        {"GET", "/packs/demo/manifest.json", Auth::Wrong, nullptr, 401},
        {"GET", "/packs/unknown/manifest.json", Auth::Valid, nullptr, 404},
        {"GET", "/packs/closed/manifest.json", Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files/" + std::string(kGameJar), Auth::None, nullptr, 401},
        {"GET", "/packs/closed/files/" + std::string(kGameJar), Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files/../../../../../../etc/passwd", Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files/%2e%2e/%2e%2e/%2e%2e/etc/passwd", Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files/mods/..%2f..%2f..%2fetc/passwd", Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files//etc/passwd", Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files/%2fetc/passwd", Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files/./" + std::string(kGameJar), Auth::Valid, nullptr, 403},
        {"GET", "/packs/demo/files/" + std::string(kGameJar) + "%00.txt", Auth::Valid, nullptr,
         403},
        {"GET", "/packs/demo/files/not-in-the-pack.txt", Auth::Valid, nullptr, 404},
        {"GET", "/packs/demo/files/", Auth::Valid, nullptr, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Headers headers;
        if (c.auth == Auth::Valid) {
            headers = bearer(m_token);
        } else if (c.auth == Auth::Wrong) {
            // One character more than the valid token, so the service has to compare the whole of
            // it and not just its beginning.
            headers = bearer(m_token + "0");
        }
        const Answer answer = std::string(c.method) == "POST"
                                  ? post(m_service, c.path, c.body, headers)
                                  : get(m_service, c.path, headers);
        EXPECT_EQ(answer.status, c.status);
        // Fatal because value() below throws on anything but an object.
        ASSERT_TRUE(answer.body.is_object()) << "no JSON error body";
        // A missing "error" key yields null, which is no string, so absence fails here just like a
        // wrong type.
        EXPECT_TRUE(answer.body.value("error", json()).is_string()) << answer.body.dump();
    }
}

// A file in the pack folder that the manifest does not list is never served.
TEST_F(LocalServiceTest, ServesOnlyTheFilesItsManifestLists) {
    const json manifest = manifestOf(m_service, m_token);
    // With no files listed, the 404 at the end would say nothing about how the list is used.
    ASSERT_FALSE(manifest["files"].empty());
    const fs::path packRoot = m_service.dataDir() / "packs" / "demo";
    // Proves that this is the folder with the pack's files. In a wrong folder the new file would
    // get its 404 simply for not being there.
    ASSERT_TRUE(fs::exists(packRoot / kGameJar));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // request goes out.
    std::ofstream(packRoot / "secret.txt") << "not for download";

    EXPECT_EQ(get(m_service, "/packs/demo/files/secret.txt", bearer(m_token)).status, 404);
}

TEST_F(LocalServiceTest, RefusesAnOversizedRequestBody) {
    // Used for two fields, it makes a body of a little over 400 KiB. The test shows that this is
    // too much, not where the limit lies.
    const std::string huge(200 * 1024, 'x');
    // Does not go through post(), so that a dropped connection, which has no result, is told apart
    // from a wrong status.
    const auto result = clientFor(m_service).Post(
        "/api/auth/login", json{{"email", huge}, {"password", huge}}.dump(), "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 413);
}

// A refresh replaces both tokens of the session; sign-out ends it for good.
TEST_F(LocalServiceTest, RefreshRotatesTokensAndSignOutEndsTheSession) {
    // A second session beside the one from SetUp(), which has to survive all that follows.
    const Answer login = signIn(m_service);
    const std::string firstAccess = accessTokenOf(login);
    const std::string firstRefresh = login.body["tokens"]["refresh_token"];
    EXPECT_GT(login.body["tokens"]["expires_at"].get<int64_t>(), 0);
    EXPECT_EQ(login.body["profile"]["username"], "DemoPlayer");
    EXPECT_EQ(get(m_service, "/api/auth/me", bearer(firstAccess)).body["username"], "DemoPlayer");

    const Answer refreshed =
        post(m_service, "/api/auth/refresh", {{"refresh_token", firstRefresh}});
    ASSERT_EQ(refreshed.status, 200);
    // A refresh answers with the tokens at the top level, whereas a sign-in puts them under
    // "tokens".
    const std::string access = refreshed.body["access_token"];
    const std::string refresh = refreshed.body["refresh_token"];
    EXPECT_NE(access, firstAccess);
    EXPECT_NE(refresh, firstRefresh);
    // A refresh token works once. Trying the spent one again is refused but does not end the
    // session, since the new access token still gets 200 below.
    EXPECT_EQ(post(m_service, "/api/auth/refresh", {{"refresh_token", firstRefresh}}).status, 401);
    // The replaced access token stops at once and does not run on until its expiry.
    EXPECT_EQ(get(m_service, "/api/auth/me", bearer(firstAccess)).status, 401);
    EXPECT_EQ(get(m_service, "/api/auth/me", bearer(access)).status, 200);

    // Sign-out takes both tokens of the session, the access token in the header and the refresh
    // token in the body.
    EXPECT_EQ(
        post(m_service, "/api/auth/logout", {{"refresh_token", refresh}}, bearer(access)).status,
        200);
    EXPECT_EQ(get(m_service, "/api/auth/me", bearer(access)).status, 401);
    EXPECT_EQ(post(m_service, "/api/auth/refresh", {{"refresh_token", refresh}}).status, 401);
    // The same sign-out sent twice is not a success: both of its tokens are dead by now.
    EXPECT_EQ(
        post(m_service, "/api/auth/logout", {{"refresh_token", refresh}}, bearer(access)).status,
        401);
    // The other session of the fixture is untouched.
    EXPECT_EQ(get(m_service, "/api/servers/", bearer(m_token)).status, 200);
}

// The answers the launcher reads, with the keys it reads.
TEST_F(LocalServiceTest, ListsAnOpenAndAClosedServer) {
    // The health and version checks carry no token; the request for the latest launcher carries
    // one, and the table of refusals shows that a wrong one gets 401.
    EXPECT_EQ(get(m_service, "/api/health/").status, 200);
    EXPECT_EQ(get(m_service, "/api/launcher/check").body["required_version"], "1.1.1");
    EXPECT_EQ(get(m_service, "/api/launcher/latest", bearer(m_token)).body["version"], "1.1.1");

    const json servers = get(m_service, "/api/servers/", bearer(m_token)).body["servers"];
    ASSERT_EQ(servers.size(), 2u);
    for (const json& server : servers) {
        for (const char* key :
             {"id", "name", "description", "client_version", "loader", "pack_manifest_url"}) {
            // get<std::string>() throws on any other type, so this checks the type of each value
            // as well as that it is not empty.
            EXPECT_FALSE(server[key].get<std::string>().empty()) << key;
        }
        EXPECT_GT(server["recommended_ram_mb"].get<int>(), 0);
        // The address is absolute and follows from the id: for "demo" it is the base URL of this
        // run and then /packs/demo/manifest.json.
        EXPECT_EQ(server["pack_manifest_url"], m_service.baseUrl() + "/packs/" +
                                                   server["id"].get<std::string>() +
                                                   "/manifest.json");
    }
    const Answer open = get(m_service, "/api/servers/demo/access", bearer(m_token));
    // Compares the whole object, so an open server must not give a reason; only the closed one
    // below has it.
    EXPECT_EQ(open.body, json({{"allowed", true}}));
    const Answer closed = get(m_service, "/api/servers/closed/access", bearer(m_token));
    EXPECT_EQ(closed.body["allowed"], false);
    EXPECT_FALSE(closed.body["reason"].get<std::string>().empty());
}

// Every listed file downloads from base URL + percent-encoded path with exactly the listed
// size and digest; the launch section starts the game jar that the pack carries.
TEST_F(LocalServiceTest, ManifestDescribesTheServedFilesExactly) {
    const json manifest = manifestOf(m_service, m_token);
    EXPECT_EQ(manifest["java_version"], 17);
    EXPECT_EQ(manifest["base_url"], m_service.baseUrl() + "/packs/demo/files/");
    EXPECT_EQ(manifest["launch"]["classpath"], json::array({kGameJar}));
    EXPECT_EQ(manifest["launch"]["main_class"], "qel.demo.DemoGame");
    // Searches the dumped text, so the name is found in any argument and at any depth.
    EXPECT_EQ(manifest["launch"]["game_args"].dump().find("access_token"), std::string::npos);

    httplib::Client client = clientFor(m_service);
    // Makes sure that the pack has at least one name that encoding changes; without one, the loop
    // would pass and say nothing about encoded paths.
    bool sawEncodedName = false;
    for (const json& file : manifest["files"]) {
        const std::string path = file["path"];
        SCOPED_TRACE(path);
        const std::string encoded = percentEncoded(path);
        sawEncodedName = sawEncodedName || encoded != path;
        const auto result = client.Get("/packs/demo/files/" + encoded, bearer(m_token));
        // Fatal, since the lines below read through the result.
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200);
        EXPECT_EQ(static_cast<int64_t>(result->body.size()), file["size"].get<int64_t>());
        // The digest is taken over the bytes as received, so a file changed on its way or on disk
        // fails even when its size is right.
        EXPECT_EQ(core::FileVerifier::sha256Data(result->body), file["sha256"]);
    }
    EXPECT_TRUE(sawEncodedName) << "no file name that needs percent-encoding";
}

// The same options give the same pack on every start; the next version changes, adds and drops
// files, and the full pack is a few hundred files of tens of megabytes.
TEST(LocalServicePackTest, PacksAreDeterministicAndTheNextVersionDiffers) {
    // Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot stand in a
    // lambda that returns json. The service goes out of scope on return, so each pack comes from a
    // process of its own, one after the other.
    const auto manifestFrom = [](const std::vector<std::string>& arguments) {
        LocalServiceProcess service(arguments);
        EXPECT_TRUE(service.started()) << service.output();
        return manifestOf(service, accessTokenOf(signIn(service)));
    };
    const json first = manifestFrom({});
    const json again = manifestFrom({});
    const json next = manifestFrom({"--pack-version", "2"});

    // Equality of JSON arrays covers the order too: the files must be listed in the same sequence,
    // with the same paths, sizes and digests.
    EXPECT_EQ(first["files"], again["files"]);
    EXPECT_NE(first["version"], next["version"]);
    const auto before = digestsByPath(first);
    const auto after = digestsByPath(next);
    EXPECT_GE(before.size(), 200u);
    EXPECT_LT(before.size(), 1000u);
    int64_t bytes = 0;
    for (const json& file : first["files"]) {
        bytes += file["size"].get<int64_t>();
    }
    EXPECT_GT(bytes, 10 * 1024 * 1024);
    EXPECT_LT(bytes, 100 * 1024 * 1024);

    int changed = 0, dropped = 0, added = 0;
    for (const auto& [path, digest] : before) {
        const auto found = after.find(path);
        // The comparisons add 0 or 1. A path that is gone counts as dropped, one that stays with
        // another digest as changed; a renamed file would count once as dropped and once as added.
        dropped += found == after.end();
        changed += found != after.end() && found->second != digest;
    }
    for (const auto& [path, digest] : after) {
        added += before.count(path) == 0;
    }
    EXPECT_GT(changed, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(added, 0);
    // at() throws when the path is missing, so this also checks that both versions carry the jar.
    EXPECT_EQ(after.at(kGameJar), before.at(kGameJar));
}

TEST(LocalServiceSessionTest, AccessTokensExpireAndRefresh) {
    // Expiry is in whole seconds, so a token of 3 lives at least two: time enough for the
    // request that follows, also on a busy machine.
    LocalServiceProcess service({"--small-pack", "--token-lifetime", "3"});
    ASSERT_TRUE(service.started()) << service.output();
    const Answer login = signIn(service);
    const std::string access = accessTokenOf(login);
    EXPECT_EQ(get(service, "/api/auth/me", bearer(access)).status, 200);

    // Rounding to whole seconds can move the end by up to a second, so a lifetime of 3 is over
    // after 4; the other 200 ms are margin.
    QThread::msleep(4200);
    EXPECT_EQ(get(service, "/api/auth/me", bearer(access)).status, 401);
    EXPECT_EQ(get(service, "/packs/demo/manifest.json", bearer(access)).status, 401);
    // The refresh token outlives the access token, so an expired session can go on without the
    // password.
    const Answer refreshed = post(service, "/api/auth/refresh",
                                  {{"refresh_token", login.body["tokens"]["refresh_token"]}});
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(get(service, "/api/auth/me", bearer(refreshed.body["access_token"])).status, 200);
}

// After too many failures in a minute even the right password gets 429, as the launcher's lock
// expects; another address is not locked with it.
TEST(LocalServiceSessionTest, TooManyFailedSignInsAreRateLimited) {
    LocalServiceProcess service({"--small-pack", "--max-failed-logins", "3"});
    ASSERT_TRUE(service.started()) << service.output();
    const json wrong = {{"email", service.email()}, {"password", "wrong"}};
    // With a limit of 3, the three failures that use it up still get 401; the lock shows from the
    // fourth attempt on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(post(service, "/api/auth/login", wrong).status, 401) << attempt;
    }
    EXPECT_EQ(post(service, "/api/auth/login", wrong).status, 429);
    EXPECT_EQ(signIn(service).status, 429);
    EXPECT_EQ(post(service, "/api/auth/login", {{"email", "other@example.com"}, {"password", "x"}})
                  .status,
              401);
}

TEST(LocalServiceOptionsTest, TheAccountComesFromTheOptions) {
    LocalServiceProcess service(
        {"--small-pack", "--email", "Player@Example.com", "--password", "correct horse"});
    ASSERT_TRUE(service.started()) << service.output();
    // The address keeps the capitals it was given, yet the sign-in below in small letters
    // succeeds: case does not count when addresses are compared.
    EXPECT_EQ(service.email(), "Player@Example.com");
    EXPECT_EQ(service.password(), "correct horse");
    EXPECT_EQ(post(service, "/api/auth/login",
                   {{"email", "player@example.com"}, {"password", "correct horse"}})
                  .status,
              200);
    // The default address must not remain as a second account once the options name another, even
    // with the right password.
    EXPECT_EQ(post(service, "/api/auth/login",
                   {{"email", "demo@example.com"}, {"password", "correct horse"}})
                  .status,
              401);
}

// What a restart keeps: a service started again on its data folder knows the account and every
// session it had, expiry included, until it is told to forget them or named another account.
TEST(LocalServiceStateTest, ARestartKeepsTheAccountAndItsSessions) {
    struct Case {
        const char* name;
        std::vector<std::string> restartOptions;
        // Decides for the password, the access token and the refresh token together whether those
        // of the first run still count.
        bool sameAccount;
    };
    const std::vector<Case> cases = {
        {"a plain restart", {}, true},
        {"the same account named again",
         {"--email", "demo@example.com", "--password", "secret"},
         true},
        {"the same e-mail named again", {"--email", "demo@example.com"}, true},
        {"another e-mail", {"--email", "other@example.com"}, false},
        {"--reset", {"--reset"}, false},
        {"another password", {"--password", "another"}, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new folder for each case, so none starts from the state that the one before it left.
        test::TempDir data;
        std::string password, access, refresh, expiring;
        {
            LocalServiceProcess first({"--small-pack", "--password", "secret"}, data.path());
            ASSERT_TRUE(first.started()) << first.output();
            const Answer login = signIn(first);
            access = accessTokenOf(login);
            refresh = login.body["tokens"]["refresh_token"];
            password = first.password();
            // The folder admits one service at a time, so the first must have ended before the
            // next is started on it.
            ASSERT_EQ(first.stop(SIGTERM), 0);
        }
        std::vector<std::string> options = {"--small-pack"};
        options.insert(options.end(), testCase.restartOptions.begin(),
                       testCase.restartOptions.end());
        LocalServiceProcess again(options, data.path());
        ASSERT_TRUE(again.started()) << again.output();
        // Holds for --reset and for another e-mail as well: neither carries the old password over
        // to the new account.
        EXPECT_EQ(again.password() == password, testCase.sameAccount);
        const int expected = testCase.sameAccount ? 200 : 401;
        EXPECT_EQ(get(again, "/api/auth/me", bearer(access)).status, expected);
        // Succeeds in every case, because signIn() uses the account that this process reports and
        // not the one of the first run.
        EXPECT_EQ(signIn(again).status, 200);
        const Answer refreshed = post(again, "/api/auth/refresh", {{"refresh_token", refresh}});
        ASSERT_EQ(refreshed.status, expected);
        if (testCase.sameAccount) {
            // The rotated session is what the next start knows.
            ASSERT_EQ(again.stop(SIGTERM), 0);
            LocalServiceProcess third(kSmall, data.path());
            ASSERT_TRUE(third.started()) << third.output();
            // The first access token was replaced by the refresh in the second run. If only the
            // state from the sign-in were stored, it would work again here and the new one would
            // not.
            EXPECT_EQ(get(third, "/api/auth/me", bearer(access)).status, 401);
            EXPECT_EQ(get(third, "/api/auth/me", bearer(refreshed.body["access_token"])).status,
                      200);
        }
    }
}

TEST(LocalServiceStateTest, AnExpiredSessionStaysExpiredAfterARestart) {
    test::TempDir data;
    std::string access, refresh;
    {
        LocalServiceProcess first({"--small-pack", "--token-lifetime", "1"}, data.path());
        ASSERT_TRUE(first.started()) << first.output();
        const Answer login = signIn(first);
        // Not tried out before the wait: with expiry in whole seconds, a lifetime of 1 may be over
        // almost at once.
        access = accessTokenOf(login);
        refresh = login.body["tokens"]["refresh_token"];
    }
    QThread::msleep(2200);
    // Started without --token-lifetime, so the 401 below must come from the expiry stored with the
    // session and not from a lifetime counted anew.
    LocalServiceProcess again(kSmall, data.path());
    ASSERT_TRUE(again.started()) << again.output();
    EXPECT_EQ(get(again, "/api/auth/me", bearer(access)).status, 401);
    EXPECT_EQ(post(again, "/api/auth/refresh", {{"refresh_token", refresh}}).status, 200);
}

// An unreadable state file is set aside with a warning; the service starts afresh.
TEST(LocalServiceStateTest, StartsAfreshFromAnUnreadableStateFile) {
    // In turn: JSON that breaks off, an array in place of the object, an empty account, and a good
    // account with a session whose token is a number. The last shows that one bad session discards
    // the whole file, as the address is then the default and not a@b.
    for (const std::string& content :
         {std::string("{\"email\": \"demo@example.com\""), std::string("[]"),
          std::string(R"({"email": "", "password": "", "sessions": []})"),
          std::string(R"({"email": "a@b", "password": "p", "sessions": [{"access_token": 1}]})")}) {
        SCOPED_TRACE(content);
        test::TempDir data;
        // Has to be in place before the process starts, since the account is read at start-up.
        data.write("account.json", content);
        LocalServiceProcess service(kSmall, data.path());
        ASSERT_TRUE(service.started()) << service.output();
        EXPECT_EQ(service.email(), "demo@example.com");
        EXPECT_FALSE(service.password().empty());
        EXPECT_EQ(signIn(service).status, 200);
        EXPECT_EQ(occurrences(service.output(), "Warning: ignoring unreadable "), 1)
            << service.output();
    }
}

// The log holds the password of the start-up banner, the state file the account and every
// session, the ready file the password again: only their owner may read them.
TEST(LocalServiceStateTest, TheLogAndTheStateFilesAreTheOwnersOnly) {
    test::TempDir files;
    const fs::path log = files.path() / "service.log";
    const fs::path data = files.path() / "service";
    // As a shell would leave it from an earlier run.
    files.write("service.log", "earlier run\n");
    // Set explicitly, so that the umask does not matter. The service must narrow the rights of a
    // log that exists, not only create a new one with narrow rights.
    fs::permissions(log, fs::perms(0644));
    LocalServiceProcess service({"--small-pack", "--log-file", log.string()}, data);
    ASSERT_TRUE(service.started()) << service.output();
    ASSERT_EQ(signIn(service).status, 200);

    // Checked while the service runs, because the ready file is removed when it stops.
    for (const fs::path& file : {log, data / "account.json", service.readyFile()}) {
        // The mask leaves out the set-id and sticky bits; what remains must be exactly 0600.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
    }
    const std::string logged = test::readFile(log);
    // rfind() with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(logged.rfind("earlier run\n", 0), 0u) << "the log is appended to";
    EXPECT_EQ(occurrences(logged, "Demo account: " + service.email()), 1) << logged;
    ASSERT_EQ(service.stop(SIGTERM), 0);
    // A request's line is written after its answer is sent: read it once the service is gone.
    const std::string complete = test::readFile(log);
    // The line break in the pattern ties the status to the end of the line, so nothing may follow
    // it.
    EXPECT_EQ(occurrences(complete, "] POST /api/auth/login 200\n"), 1) << complete;
    EXPECT_EQ(occurrences(complete, "] Stopped\n"), 1);
    // No temporary file may stay behind in the data folder after a clean stop.
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
}

// A link at the log's place is refused, so the password never lands in the file it names.
TEST(LocalServiceStateTest, ALinkAtTheLogFileIsRefused) {
    test::TempDir files;
    files.write("elsewhere.txt", "the player's notes\n");
    // Other rights than the log gets, so narrowing them through the link would show in the last
    // comparison as well.
    fs::permissions(files.path() / "elsewhere.txt", fs::perms(0644));
    const fs::path log = files.path() / "service.log";
    fs::create_symlink(files.path() / "elsewhere.txt", log);
    LocalServiceProcess service({"--small-pack", "--log-file", log.string()},
                                files.path() / "service");
    EXPECT_FALSE(service.started());
    // The process has already ended by itself, and stop() reports its exit code: 1 for a start
    // that failed, while a bad command line gives 2.
    EXPECT_EQ(service.stop(SIGTERM), 1);
    EXPECT_NE(service.output().find("cannot open the log file " + log.string()), std::string::npos)
        << service.output();
    EXPECT_EQ(test::readFile(files.path() / "elsewhere.txt"), "the player's notes\n");
    EXPECT_EQ(fs::status(files.path() / "elsewhere.txt").permissions() & fs::perms::all,
              fs::perms(0644));
    // The log is refused before an account is created, so the failed start leaves none behind.
    EXPECT_FALSE(fs::exists(files.path() / "service" / "account.json"));
}

// One service per data folder: a second start says so and leaves the first one's account alone.
TEST(LocalServiceStateTest, ASecondServiceOnTheDataFolderExits) {
    test::TempDir data;
    LocalServiceProcess first(kSmall, data.path());
    ASSERT_TRUE(first.started()) << first.output();
    // Taken before the other starts and compared byte for byte after them.
    const std::string stored = test::readFile(data.path() / "account.json");

    // The last two would replace the account, so they show that the folder is claimed before
    // --reset or a new password takes effect.
    for (const std::vector<std::string>& arguments :
         {kSmall, std::vector<std::string>{"--small-pack", "--reset"},
          std::vector<std::string>{"--small-pack", "--password", "another"}}) {
        LocalServiceProcess second(arguments, data.path());
        EXPECT_FALSE(second.started());
        EXPECT_EQ(second.stop(SIGTERM), 1);
        EXPECT_NE(second.output().find("is in use by another service"), std::string::npos)
            << second.output();
        // A refused start must not print a banner either, since its account would not be the one
        // in use.
        EXPECT_EQ(second.output().find("Demo account:"), std::string::npos) << second.output();
    }
    EXPECT_EQ(test::readFile(data.path() / "account.json"), stored);
    EXPECT_EQ(signIn(first).status, 200);
    ASSERT_EQ(first.stop(SIGTERM), 0);

    // Once the first is gone, the folder is free again.
    LocalServiceProcess next(kSmall, data.path());
    ASSERT_TRUE(next.started()) << next.output();
    // The stored account is taken up again, in spite of the refused --reset and the refused
    // password.
    EXPECT_EQ(next.password(), first.password());
}

// The limit holds for all transfers together: a lower bound only, so a slow machine never fails.
TEST(LocalServiceTransferTest, TheRateLimitSlowsDownloads) {
    // The limit is in KiB per second, which is how the expected time below counts it.
    LocalServiceProcess service({"--small-pack", "--rate-limit", "64"});
    ASSERT_TRUE(service.started()) << service.output();
    const std::string token = accessTokenOf(signIn(service));
    std::vector<std::string> paths;
    int64_t bytes = 0;
    const json manifest = manifestOf(service, token);
    for (const json& file : manifest["files"]) {
        // Takes files until their sum reaches 160 KiB; the last one may carry it beyond. With
        // files of 100 KiB, two are taken and bytes is 200 KiB.
        if (bytes < 160 * 1024) {
            paths.push_back(percentEncoded(file["path"].get<std::string>()));
            bytes += file["size"].get<int64_t>();
        }
    }
    QElapsedTimer timer;
    timer.start();
    std::atomic<int> served = 0;
    std::vector<std::thread> downloads;
    // All downloads run at once. If each had the full rate to itself, the total time would be that
    // of the largest file and could fall below the bound.
    for (const std::string& path : paths) {
        // The path is copied; the service, the token and the counter are held by reference, which
        // works because every thread is joined before they go out of scope.
        downloads.emplace_back([&service, &token, &served, path] {
            const auto result = clientFor(service).Get("/packs/demo/files/" + path, bearer(token));
            served += result && result->status == 200;
        });
    }
    for (std::thread& download : downloads) {
        download.join();
    }
    // A refused download would end early and make the time meaningless, so all must have succeeded
    // before it is judged.
    ASSERT_EQ(served, static_cast<int>(paths.size()));
    ASSERT_GE(bytes, 160 * 1024);
    // For exactly 160 KiB this gives 2.5 seconds, and with the factor 0.8 at least 2000 ms must
    // have passed.
    const double seconds = double(bytes) / (64 * 1024);
    EXPECT_GE(timer.elapsed(), qint64(seconds * 1000 * 0.8)) << bytes << " bytes";
}

// One line per request with method, path and status; the password shows only in the start-up
// banner, a token never.
TEST(LocalServiceLogTest, LogsEachRequestWithoutSecrets) {
    LocalServiceProcess service(kSmall);
    ASSERT_TRUE(service.started()) << service.output();
    const Answer login = signIn(service);
    const std::string access = accessTokenOf(login);
    const std::string refresh = login.body["tokens"]["refresh_token"];
    // One failed sign-in, so the log gets a 401 line and the mistyped password has a chance to
    // show up in it.
    post(service, "/api/auth/login", {{"email", service.email()}, {"password", "typo-secret"}});
    get(service, "/api/servers/", bearer(access));
    get(service, "/api/servers/unknown/access", bearer(access));
    post(service, "/api/auth/refresh", {{"refresh_token", refresh}});
    // Stopped before the output is read, because a request's line may be written after its answer
    // has arrived.
    ASSERT_EQ(service.stop(SIGTERM), 0);

    const std::string output = service.output();
    EXPECT_EQ(occurrences(output, service.password()), 1) << output;
    EXPECT_EQ(occurrences(output, "typo-secret"), 0);
    EXPECT_EQ(occurrences(output, access), 0);
    EXPECT_EQ(occurrences(output, refresh), 0);
    // Each request was made once, so a count of 1 rules out both a missing line and a doubled one.
    for (const char* line : {"] POST /api/auth/login 200\n", "] POST /api/auth/login 401\n",
                             "] GET /api/servers/ 200\n", "] GET /api/servers/unknown/access 404\n",
                             "] POST /api/auth/refresh 200\n"}) {
        EXPECT_EQ(occurrences(output, line), 1) << line << output;
    }
}

TEST(LocalServiceLifecycleTest, StopsCleanlyOnSigintAndSigterm) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        LocalServiceProcess service(kSmall);
        ASSERT_TRUE(service.started()) << service.output();
        const fs::path packRoot = service.dataDir() / "packs" / "demo";
        EXPECT_TRUE(fs::exists(packRoot));

        // Exit code 0 means that the signal was handled and the service ended in order.
        EXPECT_EQ(service.stop(signal), 0);
        EXPECT_NE(service.output().find("Stopped"), std::string::npos) << service.output();
        EXPECT_FALSE(fs::exists(service.readyFile()));
        // The port no longer answers, so there is no result and the status keeps its initial 0.
        EXPECT_EQ(get(service, "/api/health/").status, 0);
    }
}

TEST(LocalServiceLifecycleTest, RefusesABadCommandLine) {
    // A pack version that is not offered, a port above the highest possible 65535, an unknown
    // option, and an option without its value.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--pack-version", "3"},
          {"--port", "70000"},
          {"--bogus"},
          {"--token-lifetime"}}) {
        LocalServiceProcess service(arguments);
        EXPECT_FALSE(service.started());
        EXPECT_EQ(service.stop(SIGTERM), 2) << service.output();
    }
}
