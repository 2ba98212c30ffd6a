#include "core/AuthClient.h"

#include "config/Config.h"
#include "models/LoginResponse.h"
#include "platform/LogEscape.h"

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <spdlog/spdlog.h>

namespace qel::core {

namespace {

// These name the two entries in the token store; after a rename, sessions saved under the old
// names are no longer found.
constexpr const char* kTokensKey = "auth_tokens";
constexpr const char* kProfileKey = "user_profile";
constexpr int kTooManyRequests = 429;
// A fixed wait, not read from the response. kRateLimitText also speaks of one minute, so the two
// must change together.
constexpr int kRetryAfterSeconds = 60;
constexpr int64_t kRefreshMarginSeconds = 60;
constexpr const char* kRateLimitText = "Слишком много попыток. Попробуйте через минуту.";

// Only the first "{id}" names the server; the id goes in as it is.
std::string accessUrl(const std::string& serverId) {
    const config::Endpoints& endpoints = config::Config::instance().endpoints;
    std::string path = endpoints.serverAccess;
    const std::string placeholder = "{id}";
    if (const std::size_t at = path.find(placeholder); at != std::string::npos) {
        path.replace(at, placeholder.size(), serverId);
    }
    return endpoints.url(path);
}

int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// What a JSON failure may put in the log. A parse error quotes the text it read last, which can
// be a token, so only its kind and byte position are kept; the readers' type errors name kinds
// only. Any other JSON error is logged by its kind alone.
std::string loggableError(const std::exception& error) {
    const std::string text = error.what();
    const auto* json = dynamic_cast<const nlohmann::json::exception*>(&error);
    if (json == nullptr) {
        return text;
    }
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(json)) {
        return fmt::format("[json.exception.parse_error.{}] parse error at byte {}", parse->id,
                           parse->byte);
    }
    constexpr int kWrongKind = 302;
    constexpr int kNotAnObject = 306;
    if (dynamic_cast<const nlohmann::json::type_error*>(json) &&
        (json->id == kWrongKind || json->id == kNotAnObject)) {
        return text;
    }
    // Keeps the text up to the first closing bracket, for example
    // "[json.exception.type_error.316]", and drops the message after it.
    return text.substr(0, text.find(']') + 1);
}

// Credentials that are not valid UTF-8 cannot be written as JSON; the sign-in then fails
// before anything is sent.
std::optional<std::string> loginBody(const std::string& email, const std::string& password) {
    try {
        return nlohmann::json{{"email", email}, {"password", password}}.dump();
    } catch (const std::exception& e) {
        spdlog::error("Failed to build login request: {}", loggableError(e));
        return std::nullopt;
    }
}

// The service's own "error" text when it sent one, else the generic one.
std::string loginFailureText(const std::string& body) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
    // object and so leads to the generic text.
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_object()) {
        const auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) {
            return error->get<std::string>();
        }
    }
    return "Login failed";
}

} // namespace

AuthClient::AuthClient(QObject* parent)
    : QObject(parent)
    , m_tokenStore(platform::TokenStore::create()) {}

void AuthClient::login(const std::string& email, const std::string& password) {
    const std::optional<std::string> body = loginBody(email, password);
    if (!body) {
        Q_EMIT loginFailed(QStringLiteral("Login failed"));
        return;
    }
    const network::HttpResponse response =
        m_http.post(config::Config::instance().endpointUrl(&config::Endpoints::authLogin), *body);
    if (response.statusCode == kTooManyRequests) {
        spdlog::warn("Login rate limited for {}", platform::logEscaped(email));
        Q_EMIT rateLimited(kRetryAfterSeconds);
        Q_EMIT loginFailed(QString::fromUtf8(kRateLimitText));
        return;
    }
    if (!response.succeeded()) {
        const std::string error = loginFailureText(response.body);
        spdlog::warn("Login failed for {}: {} (HTTP {})", platform::logEscaped(email),
                     platform::logEscaped(error), response.statusCode);
        Q_EMIT loginFailed(QString::fromStdString(error));
        return;
    }
    models::LoginResponse answer;
    try {
        answer = nlohmann::json::parse(response.body).get<models::LoginResponse>();
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse login response: {}", loggableError(e));
        Q_EMIT loginFailed(QStringLiteral("Unexpected server response"));
        return;
    }
    m_profile = answer.profile;
    m_loggedIn = true;
    keepTokens({answer.accessToken, answer.refreshToken, answer.expiresAt});
    spdlog::info("Login successful: {}", platform::logEscaped(m_profile.username));
    Q_EMIT loginSucceeded(m_profile);
}

bool AuthClient::refreshToken() {
    if (m_refreshToken.empty()) {
        return false;
    }
    const network::HttpResponse response =
        m_http.post(config::Config::instance().endpointUrl(&config::Endpoints::authRefresh),
                    refreshTokenBody());
    if (!response.succeeded()) {
        spdlog::warn("Token refresh failed (HTTP {})", response.statusCode);
        return false;
    }
    models::SessionTokens tokens;
    try {
        tokens = nlohmann::json::parse(response.body).get<models::SessionTokens>();
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse refresh response: {}", loggableError(e));
        return false;
    }
    keepTokens(tokens);
    spdlog::info("Token refreshed successfully");
    return true;
}

std::string AuthClient::accessToken() {
    if (!m_loggedIn) {
        return {};
    }
    // The refresh request is sent only when the token is about to expire. If it fails, clearing
    // m_loggedIn makes later calls return empty at once, so sessionExpired is not emitted again
    // for the same session.
    if (!isExpiring() || refreshToken()) {
        return m_accessToken;
    }
    m_loggedIn = false;
    Q_EMIT sessionExpired();
    return {};
}

void AuthClient::logout() {
    if (!m_refreshToken.empty() && !m_accessToken.empty()) {
        // Sent while the bearer is still set; the answer does not matter.
        m_http.post(config::Config::instance().endpointUrl(&config::Endpoints::authLogout),
                    refreshTokenBody());
    }
    clearTokens();
    m_http.clearBearerToken();
    m_loggedIn = false;
    m_profile = {};
    setTokens({});
    spdlog::info("Logged out");
    Q_EMIT loggedOut();
}

bool AuthClient::tryRestoreSession() {
    if (!loadStoredTokens()) {
        spdlog::info("No stored tokens found");
        return false;
    }
    if (isExpiring()) {
        spdlog::info("Stored access token expired, attempting refresh");
        if (!refreshToken()) {
            spdlog::warn("Token refresh failed, session expired");
            clearTokens();
            return false;
        }
    }
    m_http.setBearerToken(m_accessToken);
    const network::HttpResponse response =
        m_http.get(config::Config::instance().endpointUrl(&config::Endpoints::authMe));
    if (!response.succeeded()) {
        spdlog::warn("Profile fetch failed (status={}), clearing session", response.statusCode);
        clearTokens();
        return false;
    }
    try {
        m_profile = nlohmann::json::parse(response.body).get<models::UserProfile>();
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse profile: {}", loggableError(e));
        clearTokens();
        return false;
    }
    m_loggedIn = true;
    spdlog::info("Session restored for user: {}", platform::logEscaped(m_profile.username));
    return true;
}

AccessCheckResult AuthClient::checkServerAccess(const std::string& serverId) {
    AccessCheckResult result;
    if (accessToken().empty()) {
        return result;
    }
    const network::HttpResponse response = m_http.get(accessUrl(serverId));
    if (!response.succeeded()) {
        spdlog::warn("Server access check failed for {} (HTTP {})", platform::logEscaped(serverId),
                     response.statusCode);
        result.reason = fmt::format("Failed to check access (HTTP {})", response.statusCode);
        return result;
    }
    try {
        const nlohmann::json answer = nlohmann::json::parse(response.body);
        if (answer.value("allowed", false)) {
            result.allowed = true;
            return result;
        }
        result.reason = answer.value("reason", std::string("Access denied"));
        spdlog::info("Server {} access denied: {}", platform::logEscaped(serverId),
                     platform::logEscaped(result.reason));
    } catch (...) {
        result.reason = "Invalid server response";
    }
    return result;
}

// loadStoredTokens reads these entries with the same conversions that parse the service's answers,
// so the key names must stay those the models expect.
void AuthClient::storeTokens() {
    const nlohmann::json tokens = {{"access_token", m_accessToken},
                                   {"expires_at", m_expiresAt},
                                   {"refresh_token", m_refreshToken}};
    m_tokenStore->store(kTokensKey, tokens.dump());
    const nlohmann::json profile = {{"display_name", m_profile.displayName},
                                    {"username", m_profile.username},
                                    {"uuid", m_profile.uuid}};
    m_tokenStore->store(kProfileKey, profile.dump());
}

// Parses into a local first, so missing or unreadable tokens leave the members unchanged. The
// expiry is not judged here; tryRestoreSession does that.
bool AuthClient::loadStoredTokens() {
    const std::optional<std::string> storedTokens = m_tokenStore->retrieve(kTokensKey);
    if (!storedTokens) {
        return false;
    }
    models::SessionTokens tokens;
    try {
        tokens = nlohmann::json::parse(*storedTokens).get<models::SessionTokens>();
    } catch (...) {
        return false;
    }
    setTokens(tokens);
    if (const std::optional<std::string> storedProfile = m_tokenStore->retrieve(kProfileKey)) {
        try {
            m_profile = nlohmann::json::parse(*storedProfile).get<models::UserProfile>();
        } catch (...) {
            // An unreadable profile leaves the one in memory; the service sends it again.
        }
    }
    return true;
}

// Empties the store only; logout clears the members and the bearer separately.
void AuthClient::clearTokens() {
    m_tokenStore->remove(kTokensKey);
    m_tokenStore->remove(kProfileKey);
}

bool AuthClient::isExpiring() const {
    // The same test as clock >= m_expiresAt - 60, written so no stored value can overflow it.
    return nowSeconds() + kRefreshMarginSeconds >= m_expiresAt;
}

std::string AuthClient::refreshTokenBody() const {
    return nlohmann::json{{"refresh_token", m_refreshToken}}.dump();
}

void AuthClient::setTokens(const models::SessionTokens& tokens) {
    m_accessToken = tokens.accessToken;
    m_refreshToken = tokens.refreshToken;
    m_expiresAt = tokens.expiresAt;
}

void AuthClient::keepTokens(const models::SessionTokens& tokens) {
    // The members come first, because the bearer and storeTokens both read them.
    setTokens(tokens);
    m_http.setBearerToken(m_accessToken);
    storeTokens();
}

} // namespace qel::core
