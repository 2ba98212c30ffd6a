#pragma once

#include "core/AccessCheckResult.h"
#include "models/SessionTokens.h"
#include "models/UserProfile.h"
#include "network/HttpClient.h"
#include "platform/TokenStore.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::core {

// The account side of the web service: sign-in, the session's tokens (kept in the keyring
// between runs), sign-out and the per-server access check. Every call is synchronous and emits
// its signals before it returns.
class AuthClient : public QObject {
    Q_OBJECT

public:
    explicit AuthClient(QObject* parent = nullptr);

    void login(const std::string& email, const std::string& password);
    bool refreshToken();
    // A usable access token, refreshed first when it expires within a minute; empty when
    // nobody is signed in or the refresh failed.
    std::string accessToken();
    void logout();
    bool tryRestoreSession();
    AccessCheckResult checkServerAccess(const std::string& serverId);

    void storeTokens();
    bool loadStoredTokens();
    void clearTokens();

    bool isLoggedIn() const { return m_loggedIn; }
    int64_t expiresAt() const { return m_expiresAt; }
    // The access token has expired or expires within a minute; such a token is refreshed first.
    bool isExpiring() const;
    const models::UserProfile& profile() const { return m_profile; }

Q_SIGNALS:
    void loginSucceeded(const qel::models::UserProfile& profile);
    void loginFailed(const QString& error);
    void rateLimited(int retryAfterSeconds);
    void sessionExpired();
    // Kept in the interface, not used yet: nothing in the launcher receives it.
    void loggedOut();

private:
    std::string refreshTokenBody() const;
    void setTokens(const models::SessionTokens& tokens);
    // Takes new tokens into memory, the bearer and the keyring.
    void keepTokens(const models::SessionTokens& tokens);

    network::HttpClient m_http;
    std::unique_ptr<platform::TokenStore> m_tokenStore;
    std::string m_accessToken;
    std::string m_refreshToken;
    int64_t m_expiresAt = 0;
    models::UserProfile m_profile;
    bool m_loggedIn = false;
};

} // namespace qel::core
