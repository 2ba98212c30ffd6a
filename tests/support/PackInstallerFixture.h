#pragma once

#include "core/PackInstaller.h"
#include "models/PackManifest.h"
#include "models/ServerInfo.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <QObject>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

namespace qel::test {

using FileMap = std::map<std::string, std::string>;

// A pack installer's world: a data folder of its own and a test server that publishes one pack.
class PackInstallerFixture : public ::testing::Test {
protected:
    static constexpr const char* kServerId = "survival";
    static constexpr const char* kToken = "player-token";
    static constexpr int kWaitMs = 10000;

    // The pack a test server publishes: the manifest lists `listed`, the file route serves
    // `served` (by the decoded request path below the base path), so the two can be made to
    // disagree.
    struct PublishedPack {
        std::mutex mutex;
        std::string baseUrl;
        std::string basePath;
        std::string packId = "pack-id";
        std::string signature;
        FileMap listed;
        FileMap served;
        std::set<std::string> stalled;

        std::string manifestJson();
        std::optional<std::string> fileAt(const std::string& requestPath, bool& stall);
    };

    PackInstallerFixture();

    void setBase(const std::string& basePath);
    void publish(const FileMap& files);
    void serveInstead(const std::string& path, const std::optional<std::string>& content);
    void stallFile(const std::string& path);
    models::ServerInfo serverEntry(const std::string& manifestPath = "/manifest.json") const;

    std::filesystem::path instance() const;
    std::filesystem::path staging() const;
    std::filesystem::path backup() const;
    std::string localManifest() const;
    std::size_t fileRequests() const;

    // Installs and waits for the outcome; true when it completed.
    bool installAndWait(core::PackInstaller& installer, const models::ServerInfo& entry);
    void writeInstanceFile(const std::string& relative, const std::string& content) const;

    LogCapture log;
    TempDataDir data;
    std::shared_ptr<PublishedPack> pack = std::make_shared<PublishedPack>();
    TestHttpServer server;
};

// Identity of the folder at a path; a folder moved whole keeps it.
ino_t inodeAt(const std::filesystem::path& path);

// Every regular file below root with its content, found without following a link.
FileMap filesBelow(const std::filesystem::path& root);

// Plants into the staging folder once every download has arrived, before the apply.
void plantBeforeTheApply(core::PackInstaller& installer, QObject& context,
                         std::function<void()> plant);

} // namespace qel::test
