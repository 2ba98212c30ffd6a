#include "LocalService.h"

#include "RequestLog.h"
#include "ServiceState.h"

#include <algorithm>
#include <fstream>
#include <memory>

namespace qel::localservice {
namespace {

using nlohmann::json;

constexpr const char* kHost = "127.0.0.1";
// These two ids appear in the server list, the access answers and packFor. One server can be
// entered and the other is refused, so a client can be run through both outcomes.
constexpr const char* kDemoServer = "demo";
constexpr const char* kClosedServer = "closed";
constexpr const char* kLauncherVersion = "1.1.1";
constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr std::size_t kChunkBytes = 16 * 1024;

void answer(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// Refusals from these handlers share this shape, a JSON object with one error member.
void refuse(httplib::Response& response, int status, const std::string& error) {
    answer(response, status, {{"error", error}});
}

std::string bearerOf(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // rfind with position 0 tests only the start of the header. "Bearer abc" gives "abc"; a
    // missing header or another scheme gives an empty string, which Accounts matches to no
    // session.
    return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

// A string member of a JSON object body; none when the body, or the member, is something else.
std::optional<std::string> stringMember(const std::string& body, const char* key) {
    // With exceptions turned off, a broken body parses to a discarded value. That is not an
    // object, so it takes the same way out as a body holding a list or a number.
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    const auto member = parsed.find(key);
    if (member == parsed.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

json tokensJson(const Tokens& tokens) {
    return {{"access_token", tokens.accessToken},
            {"refresh_token", tokens.refreshToken},
            {"expires_at", tokens.expiresAt}};
}

json profileJson(const Profile& profile) {
    return {{"uuid", profile.uuid},
            {"username", profile.username},
            {"display_name", profile.displayName}};
}

// Relative, and no component that could leave the pack folder or alias another file.
bool staysInsidePack(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes the length itself so that a trailing slash is caught: for "a/" start
    // reaches 2, the component there is empty, and the path is refused.
    while (start <= path.size()) {
        // The last component has no slash after it, so npos is cut back to the length. For "a/b"
        // the loop checks "a" and "b", then start is 4, past the length of 3, and it ends.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

Profile demoProfile() {
    return {"5f1d8a3e-6c2b-4e7a-9d40-2b8c1e7f3a95", "DemoPlayer", "Демо Игрок"};
}

} // namespace

LocalService::LocalService(const Options& options, Pack pack, Account account,
                           std::vector<Tokens> sessions)
    : m_options(options)
    , m_accounts(std::move(account), std::move(sessions), demoProfile(), options.tokenLifetime,
                 options.maxFailedLogins, stateFileIn(options.dataDir))
    , m_pack(std::move(pack))
    , m_throttle(options.rateLimitKiB * 1024) {
    m_server.set_payload_max_length(kMaxRequestBody);
    m_server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        logRequest(request.method, request.path, response.status);
    });
    addAccountRoutes();
    addServerRoutes();
    addLauncherRoutes();
    addPackRoutes();
}

// Port 0 lets the system choose a free port, and m_port then holds the real number, not 0, because
// baseUrl builds links from it. Returns false when no port could be bound.
bool LocalService::bind(int port) {
    if (port == 0) {
        m_port = m_server.bind_to_any_port(kHost);
        return m_port > 0;
    }
    m_port = port;
    return m_server.bind_to_port(kHost, port);
}

// Needs a successful bind first and blocks the calling thread until stop, so stop has to come from
// another thread or a handler.
bool LocalService::listen() {
    return m_server.listen_after_bind();
}

void LocalService::stop() {
    m_server.stop();
}

std::string LocalService::baseUrl() const {
    return std::string("http://") + kHost + ":" + std::to_string(m_port);
}

// Input is checked here, while credentials, sessions and locking are left to Accounts, which may
// be called from several worker threads at once.
void LocalService::addAccountRoutes() {
    m_server.Post("/api/auth/login",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      const auto email = stringMember(request.body, "email");
                      const auto password = stringMember(request.body, "password");
                      // Both members must be present and be strings. An empty string passes this
                      // check and is judged by Accounts as a wrong value.
                      if (!email || !password) {
                          refuse(response, 400, "Invalid request");
                          return;
                      }
                      const LoginResult result = m_accounts.login(*email, *password);
                      switch (result.outcome) {
                      case LoginOutcome::RateLimited:
                          // Agrees with the 60-second window in Accounts. Refused attempts are not
                          // recorded, so the oldest failure has aged out by the time the wait is
                          // over; change the two together.
                          response.set_header("Retry-After", "60");
                          refuse(response, 429, "Too many attempts, try again in a minute");
                          return;
                      case LoginOutcome::WrongCredentials:
                          refuse(response, 401, "Неверный e-mail или пароль");
                          return;
                      case LoginOutcome::SignedIn:
                          answer(response, 200,
                                 {{"tokens", tokensJson(result.tokens)},
                                  {"profile", profileJson(m_accounts.profile())}});
                          return;
                      }
                  });

    m_server.Post(
        "/api/auth/refresh", [this](const httplib::Request& request, httplib::Response& response) {
            const auto refreshToken = stringMember(request.body, "refresh_token");
            // A body without a usable token ends in the same 401 as an unknown token, so the
            // client has one case to handle: sign in again.
            const auto tokens = refreshToken ? m_accounts.refresh(*refreshToken) : std::nullopt;
            if (!tokens) {
                refuse(response, 401, "Invalid refresh token");
                return;
            }
            answer(response, 200, tokensJson(*tokens));
        });

    m_server.Get("/api/auth/me",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     if (const auto profile = authorise(request, response)) {
                         answer(response, 200, profileJson(*profile));
                     }
                 });

    m_server.Post("/api/auth/logout", [this](const httplib::Request& request,
                                             httplib::Response& response) {
        // Either token is enough. A missing one becomes an empty string, which Accounts ignores.
        // The route does not go through authorise, so a session whose access token has expired can
        // still be ended.
        const std::string refreshToken = stringMember(request.body, "refresh_token").value_or("");
        if (!m_accounts.logout(bearerOf(request), refreshToken)) {
            refuse(response, 401, "Unauthorized");
            return;
        }
        answer(response, 200, json::object());
    });
}

void LocalService::addServerRoutes() {
    m_server.Get("/api/servers/",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     if (authorise(request, response)) {
                         answer(response, 200, serverList());
                     }
                 });

    // The group takes one path component, so an id cannot contain a slash.
    m_server.Get(R"(/api/servers/([^/]+)/access)", [this](const httplib::Request& request,
                                                          httplib::Response& response) {
        if (!authorise(request, response)) {
            return;
        }
        const std::string serverId = request.matches[1];
        if (serverId == kDemoServer) {
            answer(response, 200, {{"allowed", true}});
        } else if (serverId == kClosedServer) {
            // A refusal here is a normal answer with status 200 and a reason to show. The pack
            // routes answer 403 for the same server.
            answer(response, 200,
                   {{"allowed", false},
                    {"reason", "Сервер открыт только для участников закрытого теста"}});
        } else {
            refuse(response, 404, "Unknown server");
        }
    });
}

// Health and the version check need no token, so a launcher can ask before anyone has signed in;
// the details of the latest release do need one.
void LocalService::addLauncherRoutes() {
    m_server.Get("/api/health/", [](const httplib::Request&, httplib::Response& response) {
        answer(response, 200, {{"status", "ok"}});
    });

    m_server.Get("/api/launcher/check", [](const httplib::Request&, httplib::Response& response) {
        answer(response, 200, {{"required_version", kLauncherVersion}});
    });

    m_server.Get("/api/launcher/latest", [this](const httplib::Request& request,
                                                httplib::Response& response) {
        if (authorise(request, response)) {
            answer(response, 200,
                   {{"version", kLauncherVersion}, {"download_url", ""}, {"release_notes", ""}});
        }
    });
}

void LocalService::addPackRoutes() {
    m_server.Get(R"(/packs/([^/]+)/manifest\.json)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     // The order of the two calls matters: packFor runs only after authorise has
                     // passed, so at most one refusal is written and an unknown caller does not
                     // learn which servers exist.
                     if (authorise(request, response) && packFor(request.matches[1], response)) {
                         answer(response, 200, manifest());
                     }
                 });

    // The checks run from the caller to the file: 401 without a valid token, 403 or 404 for the
    // server, 403 for a path that leaves the pack, 404 for one not listed. The second group takes
    // slashes too, so files in subfolders are reached.
    m_server.Get(R"(/packs/([^/]+)/files/(.*))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     if (!authorise(request, response)) {
                         return;
                     }
                     const Pack* pack = packFor(request.matches[1], response);
                     if (!pack) {
                         return;
                     }
                     const std::string path = request.matches[2];
                     if (!staysInsidePack(path)) {
                         refuse(response, 403, "Path outside the pack");
                         return;
                     }
                     // Only paths listed in the pack are served; a file that merely lies in the
                     // folder gets 404. The entry found also supplies the size that is announced.
                     const auto listed = pack->indexByPath.find(path);
                     if (listed == pack->indexByPath.end()) {
                         refuse(response, 404, "No such file in the pack");
                         return;
                     }
                     serveFile(pack->files[listed->second], response);
                 });
}

// On an empty result the 401 is already in the response, so the caller must return without writing
// another answer.
std::optional<Profile> LocalService::authorise(const httplib::Request& request,
                                               httplib::Response& response) const {
    auto profile = m_accounts.profileFor(bearerOf(request));
    if (!profile) {
        response.set_header("WWW-Authenticate", "Bearer");
        refuse(response, 401, "Unauthorized");
    }
    return profile;
}

// The pointer refers to the service's own pack and is not to be freed. Null means that the refusal
// has been written: 403 for the closed server, 404 for an unknown id.
const Pack* LocalService::packFor(const std::string& serverId, httplib::Response& response) const {
    if (serverId == kDemoServer) {
        return &m_pack;
    }
    if (serverId == kClosedServer) {
        refuse(response, 403, "Access denied");
    } else {
        refuse(response, 404, "Unknown server");
    }
    return nullptr;
}

json LocalService::serverList() const {
    // Built for each request from the bound port, so the links stay right when the system picked
    // the port.
    const std::string packs = baseUrl() + "/packs/";
    return {{"servers",
             json::array({
                 {{"id", kDemoServer},
                  {"name", "Демо-сервер"},
                  {"description", "Сборка для знакомства с лаунчером: установка, обновление и "
                                  "запуск небольшой игры."},
                  {"client_version", "1.20.1"},
                  {"loader", "fabric"},
                  {"pack_manifest_url", packs + kDemoServer + "/manifest.json"},
                  {"recommended_ram_mb", 1024}},
                 {{"id", kClosedServer},
                  {"name", "Закрытый сервер"},
                  {"description", "Сервер для участников закрытого теста."},
                  {"client_version", "1.19.2"},
                  {"loader", "forge"},
                  {"pack_manifest_url", packs + kClosedServer + "/manifest.json"},
                  {"recommended_ram_mb", 6144}},
             })}};
}

// Lists the same entries that the files route looks up, so each path named here can be requested
// there.
json LocalService::manifest() const {
    json files = json::array();
    for (const PackFileEntry& file : m_pack.files) {
        files.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
    }
    // The token reaches the game only through its environment, never its command line, which
    // every local user can read.
    const json launch = {
        {"main_class", "qel.demo.DemoGame"},
        {"jvm_args", {"-Dqel.demo.player=${username}"}},
        {"game_args",
         {"--username", "${username}", "--uuid", "${uuid}", "--version", "${client_version}",
          "--gameDir", "${game_dir}", "--assetsDir", "${assets_dir}", "--assetIndex",
          "${asset_index}", "--runSeconds", std::to_string(m_options.gameSeconds)}},
        {"classpath", {kGameJarPath}},
        {"natives_dir", "natives"},
        {"asset_index", ""}};
    return {{"pack_id", m_pack.id},
            {"version", m_pack.version},
            {"base_url", baseUrl() + "/packs/" + kDemoServer + "/files/"},
            {"files", files},
            {"launch", launch},
            {"java_version", 17},
            {"signature", ""}};
}

void LocalService::serveFile(const PackFileEntry& entry, httplib::Response& response) {
    // The stream is shared because the provider below runs after this function has returned and
    // has to be copyable, which a plain ifstream is not.
    auto file = std::make_shared<std::ifstream>(m_pack.root / entry.path, std::ios::binary);
    // Checked before the provider is set, while the status can still be chosen; once the body is
    // under way, a failure can only break the transfer off.
    if (!*file) {
        refuse(response, 500, "Pack file unreadable");
        return;
    }
    // The size from the pack entry is announced as the length, and the server calls the provider
    // until that much is sent. A file of 40000 bytes goes out as 16384, 16384 and 7232.
    response.set_content_provider(
        static_cast<std::size_t>(entry.size), "application/octet-stream",
        [this, file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[kChunkBytes];
            const std::size_t count = std::min(length, sizeof buffer);
            // Each call seeks to the offset it is given, so it does not depend on where the last
            // read ended.
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buffer, static_cast<std::streamsize>(count));
            // A short read means that the file no longer has the size listed. Returning false ends
            // the transfer, so the client does not take a cut file for a complete one.
            if (static_cast<std::size_t>(file->gcount()) != count) {
                return false;
            }
            // Taken before the write, so the bytes are counted before they leave. The throttle
            // belongs to the service, so downloads running side by side share one limit.
            m_throttle.take(count);
            return sink.write(buffer, count);
        });
}

} // namespace qel::localservice
