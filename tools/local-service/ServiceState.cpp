#include "ServiceState.h"

#include "RequestLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace qel::localservice {
namespace {

using nlohmann::json;

std::runtime_error writeError(const std::filesystem::path& path) {
    return std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

} // namespace

std::filesystem::path stateFileIn(const std::filesystem::path& dataDir) {
    return dataDir / "account.json";
}

ServiceState loadState(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    const json parsed = json::parse(text.str(), nullptr, false);
    try {
        ServiceState state;
        state.account = Account{parsed.at("email").get<std::string>(),
                                parsed.at("password").get<std::string>()};
        for (const json& session : parsed.at("sessions")) {
            state.sessions.push_back({session.at("access_token").get<std::string>(),
                                      session.at("refresh_token").get<std::string>(),
                                      session.at("expires_at").get<int64_t>()});
        }
        if (state.account->email.empty() || state.account->password.empty()) {
            throw std::runtime_error("an empty e-mail or password");
        }
        return state;
    } catch (const std::exception& error) {
        logLine("Warning: ignoring unreadable " + file.string() + ": " + error.what());
        return {};
    }
}

bool saveState(const std::filesystem::path& file, const Account& account,
               const std::vector<Tokens>& sessions) {
    json stored = {{"email", account.email}, {"password", account.password}};
    stored["sessions"] = json::array();
    for (const Tokens& session : sessions) {
        stored["sessions"].push_back({{"access_token", session.accessToken},
                                      {"refresh_token", session.refreshToken},
                                      {"expires_at", session.expiresAt}});
    }
    try {
        writePrivateFile(file, stored.dump(2) + "\n");
        return true;
    } catch (const std::exception& error) {
        logLine(std::string("Warning: ") + error.what());
        return false;
    }
}

bool lockDataFolder(const std::filesystem::path& dataDir) {
    const std::filesystem::path file = dataDir / "service.lock";
    // Left open on purpose: the lock lasts as long as the process.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) {
        throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(error));
    }
    return false;
}

void writePrivateFile(const std::filesystem::path& path, const std::string& content) {
    const std::filesystem::path partial = path.string() + ".partial";
    // A leftover partial file may have other permissions: make a new one.
    ::unlink(partial.c_str());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw writeError(partial);
    }
    // No fsync: readers see the old file or the new one whole, which is all a demo needs, and
    // a sign-in does not wait for the disk.
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (::close(fd) != 0 || !written) {
        const auto error = writeError(partial);
        ::unlink(partial.c_str());
        throw error;
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        const auto error = writeError(path);
        ::unlink(partial.c_str());
        throw error;
    }
}

} // namespace qel::localservice
