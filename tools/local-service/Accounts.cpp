#include "Accounts.h"

#include "Digest.h"
#include "ServiceState.h"

#include <algorithm>
#include <cctype>

namespace qel::localservice {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::chrono::seconds kFailureWindow{60};

// Uses the wall clock because expiry goes out as Unix time. The failure window uses the steady
// clock instead, so setting the system time does not stretch or shorten it.
int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

Accounts::Accounts(Account account, std::vector<Tokens> sessions, Profile profile,
                   std::chrono::seconds tokenLifetime, int maxFailedLogins,
                   std::filesystem::path stateFile)
    : m_account(std::move(account))
    , m_emailKey(lowerCase(m_account.email))
    , m_profile(std::move(profile))
    , m_tokenLifetime(tokenLifetime)
    , m_maxFailedLogins(static_cast<std::size_t>(std::max(1, maxFailedLogins)))
    , m_stateFile(std::move(stateFile))
    , m_sessions(std::move(sessions)) {
    std::lock_guard lock(m_mutex);
    save();
}

LoginResult Accounts::login(const std::string& email, const std::string& password) {
    const std::string emailKey = lowerCase(email);
    std::lock_guard lock(m_mutex);
    // A locked address stays locked even for the right password, as a real service does.
    if (tooManyFailures(emailKey)) {
        return {LoginOutcome::RateLimited, {}};
    }
    if (emailKey != m_emailKey || !sameSecret(password, m_account.password)) {
        m_failures[emailKey].push_back(std::chrono::steady_clock::now());
        return {LoginOutcome::WrongCredentials, {}};
    }
    m_failures.erase(emailKey);
    m_sessions.push_back(issueTokens());
    save();
    return {LoginOutcome::SignedIn, m_sessions.back()};
}

std::optional<Tokens> Accounts::refresh(const std::string& refreshToken) {
    std::lock_guard lock(m_mutex);
    for (Tokens& session : m_sessions) {
        if (!refreshToken.empty() && sameSecret(session.refreshToken, refreshToken)) {
            session = issueTokens();
            save();
            return session;
        }
    }
    return std::nullopt;
}

std::optional<Profile> Accounts::profileFor(const std::string& accessToken) const {
    std::lock_guard lock(m_mutex);
    const int64_t now = nowSeconds();
    for (const Tokens& session : m_sessions) {
        if (!accessToken.empty() && sameSecret(session.accessToken, accessToken)) {
            // The second of expiry already counts as expired: issued at 1000 with a lifetime of
            // 3600, a token works at 4599 and not at 4600.
            if (now >= session.expiresAt) {
                return std::nullopt;
            }
            return m_profile;
        }
    }
    return std::nullopt;
}

bool Accounts::logout(const std::string& accessToken, const std::string& refreshToken) {
    std::lock_guard lock(m_mutex);
    const auto ended = std::remove_if(m_sessions.begin(), m_sessions.end(), [&](const Tokens& s) {
        return (!accessToken.empty() && sameSecret(s.accessToken, accessToken)) ||
               (!refreshToken.empty() && sameSecret(s.refreshToken, refreshToken));
    });
    const bool found = ended != m_sessions.end();
    m_sessions.erase(ended, m_sessions.end());
    if (found) {
        save();
    }
    return found;
}

Tokens Accounts::issueTokens() const {
    return {randomToken(kTokenBytes), randomToken(kTokenBytes),
            nowSeconds() + m_tokenLifetime.count()};
}

void Accounts::save() const {
    saveState(m_stateFile, m_account, m_sessions);
}

// Drops failures older than the window, then compares what is left with the limit. With a limit of
// 3 and failures at 0, 10 and 20 seconds, an attempt at 30 is refused; just after 60 the first one
// falls out and two remain, so attempts are let through again.
bool Accounts::tooManyFailures(const std::string& emailKey) {
    const auto found = m_failures.find(emailKey);
    if (found == m_failures.end()) {
        return false;
    }
    auto& times = found->second;
    const auto oldest = std::chrono::steady_clock::now() - kFailureWindow;
    while (!times.empty() && times.front() < oldest) {
        times.pop_front();
    }
    if (times.empty()) {
        m_failures.erase(found);
        return false;
    }
    return times.size() >= m_maxFailedLogins;
}

} // namespace qel::localservice
