#include "support/PackInstallerFixture.h"

#include "core/FileVerifier.h"
#include "network/DownloadProgress.h"
#include "platform/Paths.h"

#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utility>

namespace qel::test {

namespace fs = std::filesystem;
using core::PackInstaller;
using platform::Paths;

std::string PackInstallerFixture::PublishedPack::manifestJson() {
    std::lock_guard lock(mutex);
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [path, content] : listed) {
        files.push_back({{"path", path},
                         {"sha256", core::FileVerifier::sha256Data(content)},
                         {"size", content.size()}});
    }
    nlohmann::json manifest{
        {"pack_id", packId}, {"version", "1"}, {"base_url", baseUrl}, {"files", files}};
    if (!signature.empty()) {
        manifest["signature"] = signature;
    }
    return manifest.dump();
}

std::optional<std::string>
PackInstallerFixture::PublishedPack::fileAt(const std::string& requestPath, bool& stall) {
    std::lock_guard lock(mutex);
    if (!requestPath.starts_with(basePath)) {
        return std::nullopt;
    }
    const std::string path = requestPath.substr(basePath.size());
    stall = stalled.contains(path);
    const auto it = served.find(path);
    return it == served.end() ? std::nullopt : std::optional(it->second);
}

PackInstallerFixture::PackInstallerFixture() {
    server.on("GET", "/manifest.json",
              [pack = pack](const httplib::Request&, httplib::Response& response) {
                  response.set_content(pack->manifestJson(), "application/json");
              });
    server.on("GET", "/by-pack-id.json",
              [pack = pack](const httplib::Request&, httplib::Response& response) {
                  response.set_content(pack->manifestJson(), "application/json");
              });
    server.reply("GET", "/missing.json", 404, R"({"error":"no"})");
    server.on("GET", R"(/(.*))",
              [pack = pack, this](const httplib::Request& request, httplib::Response& response) {
                  bool stall = false;
                  const auto content = pack->fileAt(request.path, stall);
                  if (stall) {
                      server.stall(std::chrono::seconds(30));
                  }
                  if (!content) {
                      response.status = 404;
                      response.set_content("not found", "text/plain");
                      return;
                  }
                  response.set_content(*content, "application/octet-stream");
              });
    setBase("/pack/");
}

void PackInstallerFixture::setBase(const std::string& basePath) {
    std::lock_guard lock(pack->mutex);
    pack->basePath = basePath;
    pack->baseUrl = server.url(basePath);
}

void PackInstallerFixture::publish(const FileMap& files) {
    std::lock_guard lock(pack->mutex);
    pack->listed = files;
    pack->served = files;
}

void PackInstallerFixture::serveInstead(const std::string& path,
                                        const std::optional<std::string>& content) {
    std::lock_guard lock(pack->mutex);
    if (content) {
        pack->served[path] = *content;
    } else {
        pack->served.erase(path);
    }
}

void PackInstallerFixture::stallFile(const std::string& path) {
    std::lock_guard lock(pack->mutex);
    pack->stalled.insert(path);
}

models::ServerInfo PackInstallerFixture::serverEntry(const std::string& manifestPath) const {
    models::ServerInfo entry;
    entry.id = kServerId;
    entry.name = "Survival";
    entry.packManifestUrl = server.url(manifestPath);
    return entry;
}

fs::path PackInstallerFixture::instance() const {
    return Paths::instanceDir(kServerId);
}

fs::path PackInstallerFixture::staging() const {
    return Paths::instanceStagingDir(kServerId);
}

fs::path PackInstallerFixture::backup() const {
    return Paths::instanceBackupDir(kServerId);
}

std::string PackInstallerFixture::localManifest() const {
    return readFile(Paths::instanceManifestPath(kServerId));
}

std::size_t PackInstallerFixture::fileRequests() const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) {
        count += request.path.starts_with("/pack") ? 1 : 0;
    }
    return count;
}

bool PackInstallerFixture::installAndWait(PackInstaller& installer,
                                          const models::ServerInfo& entry) {
    QSignalSpy completed(&installer, &PackInstaller::installCompleted);
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    installer.install(entry, kToken);
    const bool ended =
        QTest::qWaitFor([&] { return completed.size() + failed.size() > 0; }, kWaitMs);
    EXPECT_TRUE(ended);
    EXPECT_EQ(completed.size() + failed.size(), 1);
    return completed.size() == 1;
}

void PackInstallerFixture::writeInstanceFile(const std::string& relative,
                                             const std::string& content) const {
    fs::create_directories((instance() / relative).parent_path());
    std::ofstream(instance() / relative, std::ios::binary) << content;
}

ino_t inodeAt(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

FileMap filesBelow(const fs::path& root) {
    FileMap files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.symlink_status().type() == fs::file_type::regular) {
            files[entry.path().lexically_relative(root).string()] = readFile(entry.path());
        }
    }
    return files;
}

void plantBeforeTheApply(PackInstaller& installer, QObject& context, std::function<void()> plant) {
    QObject::connect(&installer, &PackInstaller::progressUpdated, &context,
                     [plant = std::move(plant)](const network::DownloadProgress& progress) {
                         if (progress.totalFiles > 0 &&
                             progress.completedFiles == progress.totalFiles) {
                             plant();
                         }
                     });
}

} // namespace qel::test
