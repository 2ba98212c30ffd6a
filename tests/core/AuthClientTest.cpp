#include "core/AuthClient.h"

#include "config/Config.h"
#include "platform/LinuxTokenStore.h"
#include "support/LogCapture.h"
#include "support/ScriptedService.h"

#include <QSignalSpy>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>

using namespace qel;
using core::AuthClient;

namespace {

const std::string kLoginPath = "/api/auth/login";
const std::string kRefreshPath = "/api/auth/refresh";
const std::string kMePath = "/api/auth/me";
const std::string kLogoutPath = "/api/auth/logout";
// What the standard template "/api/servers/{id}/access" gives for the server id "s1", which the
// access checks here use.
const std::string kAccessPath = "/api/servers/s1/access";
const std::string kEmail = "steve@example.org";
// The Cyrillic tail makes the sign-in request carry multi-byte UTF-8, while the ASCII head
// "hunter2" can be searched for in the log by itself.
const std::string kPassword = "hunter2-пароль";
// Far outside the sixty-second refresh margin, so a session signed in with it triggers no refresh
// of its own. The value also exceeds a signed 32-bit integer, so expiry has to stay int64_t along
// the whole path.
constexpr int64_t kFarFuture = 4102444800; // 2100-01-01
const std::string kRateLimitText = "Слишком много попыток. Попробуйте через минуту.";

// Whole seconds, rounded down, so two calls a moment apart can differ by one when a second
// boundary lies between them.
int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Arguments go in unchecked, so empty tokens or a past expiry still make a well-formed answer;
// several tests rely on that.
std::string loginAnswer(const std::string& access, const std::string& refresh, int64_t expiresAt) {
    return nlohmann::json{
        {"tokens",
         {{"access_token", access}, {"refresh_token", refresh}, {"expires_at", expiresAt}}},
        {"profile", {{"uuid", "u-1"}, {"username", "steve"}, {"display_name", "Стив"}}}}
        .dump();
}

// The "auth_tokens" entry as it must stand in the keyring, byte for byte.
std::string tokensEntry(const std::string& access, const std::string& refresh, int64_t expiresAt) {
    // nlohmann::json keeps object keys sorted and dumps without spaces, hence access_token,
    // expires_at, refresh_token in this order. Doubled braces are fmt's escape for literal ones.
    // The tokens are pasted in without JSON escaping, so test tokens must not contain quotes or
    // backslashes.
    return fmt::format(R"({{"access_token":"{}","expires_at":{},"refresh_token":"{}"}})", access,
                       expiresAt, refresh);
}

// Keys are in sorted order here too, and the Cyrillic stands as plain UTF-8, because dump() does
// not escape non-ASCII characters by default.
const std::string kProfileEntry = R"({"display_name":"Стив","username":"steve","uuid":"u-1"})";

// Members are built in declaration order and destroyed in reverse, so the log capture and the
// service exist before the client and are still there while it is destroyed. Keep m_client last.
class AuthClientTest : public ::testing::Test {
protected:
    // Keyring entries live outside the process and outlast a test, so they are removed before as
    // well as after: the first protects against a run that was aborted, the second leaves nothing
    // behind.
    void SetUp() override { clearKeyring(); }
    void TearDown() override { clearKeyring(); }

    void clearKeyring() {
        m_keyring.remove("auth_tokens");
        m_keyring.remove("user_profile");
    }
    // An empty optional means that there is no such entry, which the tests keep apart from an
    // entry holding unusable text.
    std::optional<std::string> stored(const std::string& key) { return m_keyring.retrieve(key); }

    // The login answer scripted here stays in force afterwards, so a test that signs in again with
    // another result has to script it anew. The ASSERT only leaves this helper, not the calling
    // test. Requests are cleared last, so later counts start after the sign-in.
    void signIn(const std::string& access, const std::string& refresh, int64_t expiresAt) {
        m_service.answer("POST", kLoginPath, 200, loginAnswer(access, refresh, expiresAt));
        m_client.login(kEmail, kPassword);
        ASSERT_TRUE(m_client.isLoggedIn());
        m_service.clearRequests();
    }

    // The bearer the client holds, as the next request shows it: "" when it sends none.
    std::string bearerSentByAccessCheck() {
        m_service.answer("GET", kAccessPath, 200, R"({"allowed":true})");
        // Wipes the requests recorded so far, so a test must look at its own requests before it
        // calls this probe. The probe is also a real access check: with a token about to expire it
        // would set off a refresh first.
        m_service.clearRequests();
        m_client.checkServerAccess("s1");
        const auto requests = m_service.requestsTo(kAccessPath);
        // Keeps two outcomes apart: "no request" when the client refused to ask at all, and an
        // empty string when it asked without an Authorization header.
        return requests.empty() ? "no request" : requests.back().header("Authorization");
    }

    test::LogCapture m_log;
    test::ScriptedService m_service;
    platform::LinuxTokenStore m_keyring; // a separate instance over the same Secret Service items
    AuthClient m_client;
};

} // namespace

// --- sign-in ---

TEST_F(AuthClientTest, SignInKeepsTheSessionInMemoryBearerAndKeyring) {
    m_service.answer("POST", kLoginPath, 200, loginAnswer("acc-1", "ref-1", kFarFuture));
    int succeeded = 0;
    // The checks run inside the slot to pin the order within login(): the signed-in state and the
    // keyring entry must already be in place when loginSucceeded is emitted, since a listener may
    // use them at once.
    QObject::connect(
        &m_client, &AuthClient::loginSucceeded, [&](const models::UserProfile& profile) {
            ++succeeded;
            EXPECT_EQ(profile.displayName, "Стив");
            EXPECT_TRUE(m_client.isLoggedIn());
            EXPECT_EQ(stored("auth_tokens"), tokensEntry("acc-1", "ref-1", kFarFuture));
        });
    QSignalSpy failed(&m_client, &AuthClient::loginFailed);

    m_client.login(kEmail, kPassword);

    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(m_client.profile().uuid, "u-1");
    EXPECT_EQ(m_client.profile().username, "steve");
    EXPECT_EQ(m_client.expiresAt(), kFarFuture);
    // Spelled out literally rather than through tokensEntry(), so a mistake in that helper cannot
    // hide a change of the stored format.
    EXPECT_EQ(stored("auth_tokens"),
              R"({"access_token":"acc-1","expires_at":4102444800,"refresh_token":"ref-1"})");
    EXPECT_EQ(stored("user_profile"), kProfileEntry);
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Login successful: steve"));

    const auto request = m_service.requestsTo(kLoginPath).at(0);
    // Parsed before comparing, so key order and spacing in the request body do not matter.
    EXPECT_EQ(nlohmann::json::parse(request.body),
              (nlohmann::json{{"email", kEmail}, {"password", kPassword}}));
    EXPECT_FALSE(request.hasHeader("Authorization"));
    // Has to come after the login request was read, because the probe clears the recorded
    // requests.
    EXPECT_EQ(bearerSentByAccessCheck(), "Bearer acc-1");
}

// Both signals append to one list, so the comparison covers their order and the absence of repeats
// as well as their arguments. The text comes from the client: the "slow down" in the answer must
// not show up.
TEST_F(AuthClientTest, RateLimitSendsTheOwnTextRightAfterRateLimited) {
    m_service.answer("POST", kLoginPath, 429, R"({"error":"slow down"})");
    std::vector<std::string> events;
    QObject::connect(&m_client, &AuthClient::rateLimited, [&](int seconds) {
        events.push_back("rateLimited " + std::to_string(seconds));
    });
    QObject::connect(&m_client, &AuthClient::loginFailed, [&](const QString& text) {
        events.push_back("loginFailed " + text.toStdString());
    });

    m_client.login(kEmail, kPassword);

    EXPECT_EQ(events,
              (std::vector<std::string>{"rateLimited 60", "loginFailed " + kRateLimitText}));
    EXPECT_TRUE(m_log.has(spdlog::level::warn, "Login rate limited for " + kEmail));
    EXPECT_FALSE(m_client.isLoggedIn());
    EXPECT_FALSE(stored("auth_tokens"));
}

// A string under "error" is passed on as it is, even when empty. A number there, an array body, a
// body that is not JSON or no connection at all falls back to "Login failed". None of these
// statuses may count as rate limiting.
TEST_F(AuthClientTest, RefusedSignInTakesTheServicesErrorTextOnlyWhenItIsAString) {
    struct Case {
        int status;
        std::string body;
        bool unreachable;
        std::string text;
    };
    const std::vector<Case> cases = {
        {401, R"({"error":"Неверный пароль"})", false, "Неверный пароль"},
        {400, R"({"error":""})", false, ""},
        {401, R"({"error":5})", false, "Login failed"},
        {403, R"(["error"])", false, "Login failed"},
        {500, "<html>oops</html>", false, "Login failed"},
        {0, "", true, "Login failed"},
    };
    QSignalSpy failed(&m_client, &AuthClient::loginFailed);
    QSignalSpy rateLimited(&m_client, &AuthClient::rateLimited);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        failed.clear();
        // In the unreachable case this answer is never served; its status 0 is there only because
        // the expected log line reports HTTP 0 when no response came.
        m_service.answer("POST", kLoginPath, c.status, c.body);
        if (c.unreachable) {
            config::Config::instance().endpoints.baseUrl = test::unreachableBaseUrl();
        }

        m_client.login(kEmail, kPassword);
        // Config is shared by the whole process, so the base URL is put back straight after the
        // call; otherwise the following cases would go to the unreachable address too.
        m_service.pointConfigHere();

        // ASSERT rather than EXPECT, because the next line takes element 0 of the spy.
        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed.at(0).at(0).toString().toStdString(), c.text);
        EXPECT_TRUE(m_log.has(spdlog::level::warn, fmt::format("Login failed for {}: {} (HTTP {})",
                                                               kEmail, c.text, c.status)));
        EXPECT_FALSE(m_client.isLoggedIn());
        EXPECT_FALSE(stored("auth_tokens"));
    }
    EXPECT_EQ(rateLimited.count(), 0);
}

// Starts from a live session so that a partly applied answer would show. In the fourth body the
// access token is readable and only the profile is broken, so storing tokens before the profile
// has been read would leave acc-2 behind.
TEST_F(AuthClientTest, UnreadableSignInAnswerChangesNothing) {
    signIn("acc-1", "ref-1", kFarFuture);
    QSignalSpy failed(&m_client, &AuthClient::loginFailed);
    QSignalSpy succeeded(&m_client, &AuthClient::loginSucceeded);

    for (const std::string body : {"not json", "[]", R"({"tokens":null})",
                                   R"({"tokens":{"access_token":"acc-2"},"profile":"x"})",
                                   R"({"tokens":{"access_token":"acc-2","expires_at":true}})"}) {
        SCOPED_TRACE(body);
        failed.clear();
        m_log.clear();
        m_service.answer("POST", kLoginPath, 200, body);

        m_client.login(kEmail, kPassword);

        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed.at(0).at(0).toString(), "Unexpected server response");
        // The bodies fail in different ways, some as syntax errors and some as wrong types, so
        // only the common start of the nlohmann exception name is checked.
        EXPECT_TRUE(m_log.mentions("Failed to parse login response: [json."));
        EXPECT_EQ(m_client.expiresAt(), kFarFuture);
        EXPECT_EQ(stored("auth_tokens"), tokensEntry("acc-1", "ref-1", kFarFuture));
        EXPECT_EQ(bearerSentByAccessCheck(), "Bearer acc-1");
    }
    EXPECT_EQ(succeeded.count(), 0);
}

// nlohmann::json throws type_error.316 when it dumps a string that is not valid UTF-8, so the
// failure comes while the request is being built. It must end in loginFailed rather than an
// exception, and the existing session must survive.
TEST_F(AuthClientTest, CredentialsThatAreNotUtf8FailTheSignInWithoutARequest) {
    struct Case {
        std::string name;
        std::string email;
        std::string password;
    };
    // Three ways to break UTF-8: 0xff occurs in no valid sequence, 0x80 is a continuation byte
    // with no lead byte before it, and 0xd0 opens a two-byte character that the string ends before
    // completing.
    const std::vector<Case> cases = {
        {"e-mail with a stray byte", "steve\xff@example.org", kPassword},
        {"password with a stray byte", kEmail, "hun\x80ter2"},
        {"password ending inside a character", kEmail, "hunter2\xd0"},
    };
    signIn("acc-1", "ref-1", kFarFuture);
    QSignalSpy failed(&m_client, &AuthClient::loginFailed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failed.clear();
        m_log.clear();

        m_client.login(c.email, c.password);

        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed.at(0).at(0).toString(), "Login failed");
        // Compares the whole list, so this must be the only message, and it names just the
        // exception kind, without the text that could not be encoded.
        EXPECT_EQ(m_log.messages(), std::vector<std::string>{"Failed to build login request: "
                                                             "[json.exception.type_error.316]"});
        EXPECT_TRUE(m_service.requestsTo(kLoginPath).empty());
        EXPECT_TRUE(m_client.isLoggedIn());
        EXPECT_EQ(stored("auth_tokens"), tokensEntry("acc-1", "ref-1", kFarFuture));
    }
}

// Missing fields count as empty, so "{}" is a successful sign-in with no tokens and expiry 0. The
// session lasts until a token is needed: expiry 0 calls for a refresh, there is no refresh token
// to send, and so the accessor signals expiry without a request.
TEST_F(AuthClientTest, AnEmptySignInAnswerSignsInWithoutASessionToKeep) {
    m_service.answer("POST", kLoginPath, 200, "{}");
    QSignalSpy expired(&m_client, &AuthClient::sessionExpired);

    m_client.login(kEmail, kPassword);
    ASSERT_TRUE(m_client.isLoggedIn());
    EXPECT_EQ(m_client.expiresAt(), 0);

    EXPECT_EQ(m_client.accessToken(), "");
    EXPECT_EQ(expired.count(), 1);
    EXPECT_FALSE(m_client.isLoggedIn());
    EXPECT_TRUE(m_service.requestsTo(kRefreshPath).empty());
}

// --- token accessor and refresh ---

TEST_F(AuthClientTest, AccessorRefreshesATokenExpiringWithinSixtySeconds) {
    struct Case {
        int64_t secondsLeft;
        bool refreshed;
    };
    m_service.answer("POST", kRefreshPath, 200,
                     R"({"access_token":"acc-2","refresh_token":"ref-2","expires_at":4102444800})");
    for (const Case c : {Case{60, true}, Case{61, false}, Case{-5, true}}) {
        SCOPED_TRACE(c.secondsLeft);
        std::string token;
        // The margin is counted in whole seconds: redo a run that a clock tick cut through.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int64_t start = nowSeconds();
            signIn("acc-1", "ref-1", start + c.secondsLeft);
            token = m_client.accessToken();
            // A tick during the run would turn 61 seconds left into 60 and cause a refresh. Only
            // when the clock reads the same before and after is the result certain; after three
            // attempts the last one is judged anyway.
            if (nowSeconds() == start) {
                break;
            }
        }

        // signIn() clears the requests on each attempt, so this holds only the refreshes of the
        // last one.
        const auto refreshes = m_service.requestsTo(kRefreshPath);
        EXPECT_EQ(token, c.refreshed ? "acc-2" : "acc-1");
        ASSERT_EQ(refreshes.size(), c.refreshed ? 1u : 0u);
        if (c.refreshed) {
            EXPECT_EQ(nlohmann::json::parse(refreshes[0].body),
                      (nlohmann::json{{"refresh_token", "ref-1"}}));
            // The old access token still goes along as bearer, even when it has already expired.
            EXPECT_EQ(refreshes[0].header("Authorization"), "Bearer acc-1");
        }
    }
}

// An answer is taken over whole or not at all. Missing fields do not make it unreadable: they are
// stored as empty or 0. A failed refreshToken() called directly leaves the session signed in,
// unlike a failure inside the accessor.
TEST_F(AuthClientTest, RefreshKeepsOnlyACompleteReadableAnswer) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string entryAfter;
        std::string logLine;
    };
    const std::string before = tokensEntry("acc-1", "ref-1", kFarFuture);
    // New expiries lie 100 seconds after kFarFuture, so old and new values cannot be confused. The
    // fraction in 4102444900.9 is cut off, not rounded, giving 4102444900. Text after the closing
    // brace makes the whole body unreadable, and with status 401 even a readable body is ignored.
    // An empty logLine means that no log text is checked for that case.
    const std::vector<Case> cases = {
        {200, R"({"access_token":"acc-2","refresh_token":"ref-2","expires_at":4102444900})", true,
         tokensEntry("acc-2", "ref-2", 4102444900), "Token refreshed successfully"},
        {200, R"({"access_token":"acc-2","refresh_token":"ref-2","expires_at":4102444900.9})", true,
         tokensEntry("acc-2", "ref-2", 4102444900), "Token refreshed successfully"},
        {200, R"({"refresh_token":"ref-2"})", true, tokensEntry("", "ref-2", 0),
         "Token refreshed successfully"},
        {200, R"({"access_token":"acc-2","refresh_token":"ref-2","expires_at":true})", false,
         before,
         "Failed to parse refresh response: [json.exception.type_error.302] type must be number, "
         "but is boolean"},
        {200, R"({"tokens":{}} trailing)", false, before, ""},
        {401, R"({"access_token":"acc-2"})", false, before, "Token refresh failed (HTTP 401)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        clearKeyring();
        signIn("acc-1", "ref-1", kFarFuture);
        m_log.clear();
        m_service.answer("POST", kRefreshPath, c.status, c.body);

        EXPECT_EQ(m_client.refreshToken(), c.ok);

        EXPECT_TRUE(m_client.isLoggedIn());
        EXPECT_EQ(stored("auth_tokens"), c.entryAfter);
        EXPECT_EQ(stored("user_profile"), kProfileEntry);
        // Expected values in memory are read back from the expected keyring entry, which ties the
        // two together: after each case the client and the keyring must agree.
        const auto afterTokens = nlohmann::json::parse(c.entryAfter);
        EXPECT_EQ(m_client.expiresAt(), afterTokens["expires_at"].get<int64_t>());
        if (!c.logLine.empty()) {
            EXPECT_TRUE(m_log.has(c.logLine));
        }
        // With an empty new access token the accessor has nothing to hand out; probe the bearer
        // only where one is expected.
        const std::string access = afterTokens["access_token"];
        if (!access.empty()) {
            EXPECT_EQ(bearerSentByAccessCheck(), "Bearer " + access);
        }
    }
}

// The old refresh token is not kept when the answer brings none. The first refresh stores an empty
// one, and the second then returns false without asking the service, so the request count stays at
// 1.
TEST_F(AuthClientTest, ARefreshAnswerWithoutRefreshTokenEndsRefreshing) {
    signIn("acc-1", "ref-1", kFarFuture);
    m_service.answer("POST", kRefreshPath, 200,
                     R"({"access_token":"acc-2","expires_at":4102444800})");

    ASSERT_TRUE(m_client.refreshToken());
    EXPECT_EQ(stored("auth_tokens"), tokensEntry("acc-2", "", kFarFuture));

    EXPECT_FALSE(m_client.refreshToken());
    EXPECT_EQ(m_service.requestsTo(kRefreshPath).size(), 1u);
}

// Signing out on expiry is narrower than logout(): it drops the signed-in state but leaves the
// expiry, the profile and both keyring entries, so a later restore can still try them.
TEST_F(AuthClientTest, AFailedNeededRefreshSignsOutInsideTheCallAndKeepsTheKeyring) {
    // Zero seconds left is inside the margin, so the accessor must refresh first. The value is
    // kept in a variable because the checks below compare against exactly this expiry.
    const int64_t expiry = nowSeconds();
    signIn("acc-1", "ref-1", expiry);
    m_service.answer("POST", kRefreshPath, 401, "{}");
    int expired = 0;
    // Checked inside the slot: the client must already count as signed out when sessionExpired is
    // emitted, and the emission must happen before accessToken() returns.
    QObject::connect(&m_client, &AuthClient::sessionExpired, [&] {
        ++expired;
        EXPECT_FALSE(m_client.isLoggedIn());
    });

    EXPECT_EQ(m_client.accessToken(), "");

    EXPECT_EQ(expired, 1);
    EXPECT_FALSE(m_client.isLoggedIn());
    EXPECT_EQ(m_client.expiresAt(), expiry);
    EXPECT_EQ(m_client.profile().username, "steve");
    EXPECT_EQ(stored("auth_tokens"), tokensEntry("acc-1", "ref-1", expiry));
    EXPECT_EQ(stored("user_profile"), kProfileEntry);

    // Signed out now: the access check neither asks nor signals again.
    EXPECT_EQ(bearerSentByAccessCheck(), "no request");
    EXPECT_EQ(expired, 1);
}

// The check obtains its token by the same refresh rule as the accessor. When that fails, expiry is
// signalled once and the result is a refusal with an empty reason, not an error text of the check
// itself.
TEST_F(AuthClientTest, AnAccessCheckThatNeedsAFailingRefreshSignalsExpiryAndSendsNothing) {
    signIn("acc-1", "ref-1", nowSeconds());
    m_service.answer("POST", kRefreshPath, 500, "{}");
    QSignalSpy expired(&m_client, &AuthClient::sessionExpired);

    const core::AccessCheckResult result = m_client.checkServerAccess("s1");

    EXPECT_EQ(expired.count(), 1);
    EXPECT_FALSE(result.allowed);
    EXPECT_EQ(result.reason, "");
    EXPECT_TRUE(m_service.requestsTo(kAccessPath).empty());
}

// --- session restore ---

TEST_F(AuthClientTest, SessionRestoreLeavesBehindWhatEachPathSays) {
    const int64_t now = nowSeconds();
    const std::string storedTokens = tokensEntry("stored-access", "stored-refresh", kFarFuture);
    // Expires at the moment the test starts, so it is inside the refresh margin for each case that
    // uses it.
    const std::string expiringTokens = tokensEntry("stored-access", "stored-refresh", now);
    const std::string serverProfile =
        R"({"uuid":"u-1","username":"steve","display_name":"С сервера"})";
    struct Case {
        std::string name;
        std::optional<std::string> tokens;
        std::optional<std::string> profile;
        int refreshStatus;
        std::string refreshBody;
        int meStatus;
        std::string meBody;
        bool restored;
        std::optional<std::string> tokensAfter;
        std::optional<std::string> profileAfter;
        int64_t expiresAfter;
        std::string displayNameAfter;
        std::string meBearer;    // Authorization of the current-user request
        std::string bearerAfter; // Authorization of the next request, via a refresh
        std::string logLine;
    };
    const std::string none = "no request";
    // In the first success case the answer has no display_name, and the expected name is empty:
    // the stored profile is replaced as a whole, not merged. A refresh body of "" belongs to cases
    // where no refresh is needed during the restore.
    const std::vector<Case> cases = {
        {"no stored tokens", std::nullopt, std::nullopt, 200, "", 200, serverProfile, false,
         std::nullopt, std::nullopt, 0, "", none, none, "No stored tokens found"},
        {"tokens entry not JSON", "{not json", kProfileEntry, 200, "", 200, serverProfile, false,
         "{not json", kProfileEntry, 0, "", none, none, "No stored tokens found"},
        {"boolean expiry in the entry", R"({"access_token":"a","expires_at":true})", kProfileEntry,
         200, "", 200, serverProfile, false, R"({"access_token":"a","expires_at":true})",
         kProfileEntry, 0, "", none, none, "No stored tokens found"},
        {"expiring token, refresh fails", expiringTokens, kProfileEntry, 401, "{}", 200,
         serverProfile, false, std::nullopt, std::nullopt, now, "Стив", none, "",
         "Token refresh failed, session expired"},
        {"profile request fails", storedTokens, kProfileEntry, 200, "", 500, serverProfile, false,
         std::nullopt, std::nullopt, kFarFuture, "Стив", "Bearer stored-access",
         "Bearer stored-access", "Profile fetch failed (status=500), clearing session"},
        {"profile answer unreadable", storedTokens, kProfileEntry, 200, "", 200,
         R"({"username":5})", false, std::nullopt, std::nullopt, kFarFuture, "Стив",
         "Bearer stored-access", "Bearer stored-access",
         "Failed to parse profile: [json.exception.type_error.302] type must be string, but is "
         "number"},
        {"success replaces the stored profile", storedTokens, kProfileEntry, 200, "", 200,
         R"({"username":"steve"})", true, storedTokens, kProfileEntry, kFarFuture, "",
         "Bearer stored-access", "Bearer stored-access", "Session restored for user: steve"},
        {"success without a profile entry", storedTokens, std::nullopt, 200, "", 200, serverProfile,
         true, storedTokens, std::nullopt, kFarFuture, "С сервера", "Bearer stored-access",
         "Bearer stored-access", "Session restored for user: steve"},
        {"expiring token refreshed", expiringTokens, kProfileEntry, 200,
         R"({"access_token":"new-access","refresh_token":"new-refresh","expires_at":4102444800})",
         200, serverProfile, true, tokensEntry("new-access", "new-refresh", kFarFuture),
         kProfileEntry, kFarFuture, "С сервера", "Bearer new-access", "Bearer new-access",
         "Session restored for user: steve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeyring();
        if (c.tokens) {
            m_keyring.store("auth_tokens", *c.tokens);
        }
        if (c.profile) {
            m_keyring.store("user_profile", *c.profile);
        }
        m_service.answer("POST", kRefreshPath, c.refreshStatus, c.refreshBody);
        m_service.answer("GET", kMePath, c.meStatus, c.meBody);
        m_service.clearRequests();
        m_log.clear();
        // A new client for each case, so tokens or a profile in memory cannot come from the case
        // before; the keyring is its only source.
        AuthClient client;

        EXPECT_EQ(client.tryRestoreSession(), c.restored);

        EXPECT_EQ(client.isLoggedIn(), c.restored);
        EXPECT_EQ(stored("auth_tokens"), c.tokensAfter);
        EXPECT_EQ(stored("user_profile"), c.profileAfter);
        EXPECT_EQ(client.expiresAt(), c.expiresAfter);
        EXPECT_EQ(client.profile().displayName, c.displayNameAfter);
        EXPECT_TRUE(m_log.has(c.logLine));
        // Comparing an empty optional with a string gives false, so the message is expected in
        // just the two cases that store the expiring entry, and must be absent in the rest.
        EXPECT_EQ(m_log.has(spdlog::level::info, "Stored access token expired, attempting refresh"),
                  c.tokens == expiringTokens);
        const auto me = m_service.requestsTo(kMePath);
        EXPECT_EQ(me.empty() ? none : me[0].header("Authorization"), c.meBearer);

        m_service.clearRequests();
        // A direct refresh is used as the probe because it works without being signed in, as long
        // as a refresh token is held. It can rewrite tokens and keyring, so it comes after the
        // state checks. "no request" means that no refresh token was held, and "" that one was
        // sent without a bearer.
        client.refreshToken();
        const auto probe = m_service.requestsTo(kRefreshPath);
        EXPECT_EQ(probe.empty() ? none : probe[0].header("Authorization"), c.bearerAfter);
    }
}

// --- sign-out ---

TEST_F(AuthClientTest, SignOutAsksTheServiceOnlyWithBothTokensAndAlwaysEndsSignedOut) {
    struct Case {
        std::string access;
        std::string refresh;
        bool sent;
    };
    m_service.answer("POST", kLogoutPath, 500, "{}");
    QSignalSpy loggedOut(&m_client, &AuthClient::loggedOut);
    for (const Case& c :
         {Case{"acc-1", "ref-1", true}, Case{"", "ref-1", false}, Case{"acc-1", "", false}}) {
        SCOPED_TRACE(c.access + "/" + c.refresh);
        loggedOut.clear();
        signIn(c.access, c.refresh, kFarFuture);
        // Makes sure there was an entry to delete, even for a session with an empty token;
        // otherwise the check after logout() would prove nothing.
        ASSERT_TRUE(stored("auth_tokens"));
        m_log.clear();

        m_client.logout();

        const auto requests = m_service.requestsTo(kLogoutPath);
        ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(nlohmann::json::parse(requests[0].body),
                      (nlohmann::json{{"refresh_token", c.refresh}}));
            EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + c.access);
        }
        EXPECT_EQ(loggedOut.count(), 1);
        EXPECT_TRUE(m_log.has(spdlog::level::info, "Logged out"));
        EXPECT_FALSE(stored("auth_tokens"));
        EXPECT_FALSE(stored("user_profile"));
        EXPECT_FALSE(m_client.isLoggedIn());
        EXPECT_EQ(m_client.expiresAt(), 0);
        EXPECT_EQ(m_client.profile().username, "");

        // The bearer is gone: the next sign-in request goes without one.
        m_service.answer("POST", kLoginPath, 401, "{}");
        m_service.clearRequests();
        m_client.login(kEmail, kPassword);
        EXPECT_FALSE(m_service.requestsTo(kLoginPath).at(0).hasHeader("Authorization"));
    }
}

// --- access check ---

TEST_F(AuthClientTest, AccessCheckReadsOnlyAnExplicitYes) {
    struct Case {
        std::string pathTemplate;
        std::string requestedPath;
        int status;
        std::string body;
        bool unreachable;
        bool allowed;
        std::string reason;
        std::string logLine;
    };
    const std::string standard = "/api/servers/{id}/access";
    const std::string invalid = "Invalid server response";
    const std::vector<Case> cases = {
        {standard, kAccessPath, 200, R"({"allowed":true})", false, true, "", ""},
        {standard, kAccessPath, 200, R"({"allowed":false})", false, false, "Access denied",
         "Server s1 access denied: Access denied"},
        {standard, kAccessPath, 200, "{}", false, false, "Access denied",
         "Server s1 access denied: Access denied"},
        {standard, kAccessPath, 200, R"({"allowed":false,"reason":"Сервер закрыт"})", false, false,
         "Сервер закрыт", "Server s1 access denied: Сервер закрыт"},
        {standard, kAccessPath, 200,
         R"({"allowed":false,"reason":"closed\nServer s2 access denied: \u001b[2Kforged"})", false,
         false, "closed\nServer s2 access denied: \x1b[2Kforged",
         "Server s1 access denied: closed\\nServer s2 access denied: \\x1b[2Kforged"},
        {standard, kAccessPath, 200, R"({"allowed":true,"reason":"ignored"})", false, true, "", ""},
        {standard, kAccessPath, 200, R"({"allowed":"true"})", false, false, invalid, ""},
        {standard, kAccessPath, 200, "[true]", false, false, invalid, ""},
        {standard, kAccessPath, 200, R"({"allowed":false,"reason":7})", false, false, invalid, ""},
        {standard, kAccessPath, 403, R"({"allowed":true})", false, false,
         "Failed to check access (HTTP 403)", "Server access check failed for s1 (HTTP 403)"},
        {standard, kAccessPath, 200, "", true, false, "Failed to check access (HTTP 0)",
         "Server access check failed for s1 (HTTP 0)"},
        {"/api/servers/{id}/access/{id}", "/api/servers/s1/access/{id}", 200, R"({"allowed":true})",
         false, true, "", ""},
        {"/api/access", "/api/access", 200, R"({"allowed":true})", false, true, "", ""},
    };
    signIn("acc-1", "ref-1", kFarFuture);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pathTemplate + " " + c.body);
        config::Config::instance().endpoints.serverAccess = c.pathTemplate;
        m_service.answer("GET", c.requestedPath, c.status, c.body);
        m_service.clearRequests();
        m_log.clear();
        if (c.unreachable) {
            config::Config::instance().endpoints.baseUrl = test::unreachableBaseUrl();
        }

        const core::AccessCheckResult result = m_client.checkServerAccess("s1");
        m_service.pointConfigHere();

        EXPECT_EQ(result.allowed, c.allowed);
        EXPECT_EQ(result.reason, c.reason);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(m_log.has(c.logLine));
        }
        EXPECT_EQ(m_service.requestCount(), c.unreachable ? 0u : 1u);
        if (!c.unreachable) {
            EXPECT_EQ(m_service.requestsTo(c.requestedPath).size(), 1u);
        }
    }
}

// Having no session is not an error here: there is no request, no log message and an empty reason,
// in contrast to the "Access denied" text for a refusal by the service.
TEST_F(AuthClientTest, AccessCheckWithoutASessionSendsNothingAndRefusesSilently) {
    m_log.clear();

    const core::AccessCheckResult result = m_client.checkServerAccess("s1");

    EXPECT_FALSE(result.allowed);
    EXPECT_EQ(result.reason, "");
    EXPECT_EQ(m_service.requestCount(), 0u);
    EXPECT_TRUE(m_log.messages().empty());
}

// --- secrets ---

TEST_F(AuthClientTest, TokensAndPasswordNeverReachTheLog) {
    m_service.answer("POST", kLoginPath, 200,
                     loginAnswer("secret-access-1", "secret-refresh-1", nowSeconds()));
    m_service.answer("POST", kRefreshPath, 200,
                     R"({"access_token":"secret-access-2","refresh_token":"secret-refresh-2",
                         "expires_at":1})");
    m_service.answer("GET", kMePath, 200, R"({"username":"steve"})");

    m_client.login(kEmail, kPassword);
    ASSERT_TRUE(m_client.refreshToken());
    AuthClient restored; // finds an expired token, so it refreshes as well
    m_service.answer("POST", kRefreshPath, 200,
                     R"({"access_token":"secret-access-3","refresh_token":"secret-refresh-3",
                         "expires_at":4102444800})");
    ASSERT_TRUE(restored.tryRestoreSession());

    // The common prefixes match all three generations of tokens. "hunter2" is searched for
    // separately because it would still be found if the Cyrillic part of the password were cut off
    // or escaped.
    const std::vector<std::string> secrets = {"secret-access", "secret-refresh", kPassword,
                                              "hunter2"};
    for (const std::string& secret : secrets) {
        EXPECT_FALSE(m_log.mentions(secret)) << secret;
    }
    // Confirms that the capture was recording to the end; without this, an empty log would pass
    // the checks above.
    EXPECT_TRUE(m_log.has("Session restored for user: steve"));
}

// nlohmann's own parse error text quotes the input it last read, which here would be part of a
// token or profile. The log may therefore carry the exception kind and the byte position, but no
// text starting with "hidden-".
TEST_F(AuthClientTest, AMalformedAnswerOrEntryIsLoggedByKindAndPositionOnly) {
    // The string value is never closed, so the parser fails at the end of input, one past the last
    // byte. These are 34 bytes, giving position 35; behind the 10 bytes of {"tokens": in the login
    // answer it becomes 45.
    const std::string cutTokens = R"({"access_token":"hidden-access-cut)";
    struct Case {
        std::string name;
        std::function<void()> run;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"sign-in answer cut off",
         [&] {
             m_service.answer("POST", kLoginPath, 200, R"({"tokens":)" + cutTokens);
             m_client.login(kEmail, kPassword);
         },
         "Failed to parse login response: [json.exception.parse_error.101] parse error at byte "
         "45"},
        {"refresh answer cut off",
         [&] {
             signIn("acc-1", "ref-1", kFarFuture);
             m_service.answer("POST", kRefreshPath, 200, cutTokens);
             m_client.refreshToken();
         },
         "Failed to parse refresh response: [json.exception.parse_error.101] parse error at byte "
         "35"},
        {"refresh answer with a number out of range",
         [&] {
             signIn("acc-1", "ref-1", kFarFuture);
             m_service.answer("POST", kRefreshPath, 200,
                              R"({"access_token":"hidden-access","expires_at":1e999})");
             m_client.refreshToken();
         },
         "Failed to parse refresh response: [json.exception.out_of_range.406]"},
        {"current user answer cut off",
         [&] {
             m_keyring.store("auth_tokens", tokensEntry("acc-1", "ref-1", kFarFuture));
             m_service.answer("GET", kMePath, 200, R"({"uuid":"hidden-uuid-cut)");
             AuthClient().tryRestoreSession();
         },
         "Failed to parse profile: [json.exception.parse_error.101] parse error at byte 25"},
        {"keyring tokens cut off",
         [&] {
             m_keyring.store("auth_tokens", cutTokens);
             AuthClient().tryRestoreSession();
         },
         "No stored tokens found"},
        {"keyring profile cut off",
         [&] {
             m_keyring.store("auth_tokens", tokensEntry("acc-1", "ref-1", kFarFuture));
             m_keyring.store("user_profile", R"({"uuid":"hidden-uuid-cut)");
             m_service.answer("GET", kMePath, 200, R"({"username":"steve"})");
             AuthClient().tryRestoreSession();
         },
         "Session restored for user: steve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // m_client is shared by the cases and keeps its state in memory; only the keyring and the
        // log start empty. The refresh cases therefore sign in for themselves, and the restore
        // cases use a temporary client.
        clearKeyring();
        m_log.clear();

        c.run();

        EXPECT_TRUE(m_log.has(c.logLine));
        EXPECT_FALSE(m_log.mentions("hidden-"));
    }
}
