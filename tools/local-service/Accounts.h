#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::localservice {

struct Profile {
    std::string uuid;
    std::string username;
    std::string displayName;
};

struct Account {
    std::string email;
    std::string password;
    bool operator==(const Account&) const = default;
};

struct Tokens {
    std::string accessToken;
    std::string refreshToken;
    int64_t expiresAt = 0; // Unix seconds
};

enum class LoginOutcome { SignedIn, WrongCredentials, RateLimited };

struct LoginResult {
    LoginOutcome outcome = LoginOutcome::WrongCredentials;
    Tokens tokens;
};

// The one account and its sessions. Access tokens expire after the lifetime; a refresh token
// is good for one refresh, which replaces both tokens of the session. The account and its
// sessions are written to the state file at the start and after every change, so a restarted
// service knows them. Called from the server's worker threads.
class Accounts {
public:
    Accounts(Account account, std::vector<Tokens> sessions, Profile profile,
             std::chrono::seconds tokenLifetime, int maxFailedLogins,
             std::filesystem::path stateFile);

    LoginResult login(const std::string& email, const std::string& password);
    std::optional<Tokens> refresh(const std::string& refreshToken);
    // The profile behind a current access token; none for an unknown, ended or expired one.
    std::optional<Profile> profileFor(const std::string& accessToken) const;
    // Ends the session that either token belongs to; false when neither names one.
    bool logout(const std::string& accessToken, const std::string& refreshToken);

    const Profile& profile() const { return m_profile; }

private:
    Tokens issueTokens() const;
    bool tooManyFailures(const std::string& emailKey);
    void save() const; // with the mutex held

    const Account m_account;
    const std::string m_emailKey;
    const Profile m_profile;
    const std::chrono::seconds m_tokenLifetime;
    const std::size_t m_maxFailedLogins;
    const std::filesystem::path m_stateFile;

    mutable std::mutex m_mutex;
    std::vector<Tokens> m_sessions; // one entry per session
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_failures;
};

} // namespace qel::localservice
