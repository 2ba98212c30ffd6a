#pragma once

#include "core/FileDiff.h"
#include "models/PackManifest.h"
#include "network/HttpClient.h"

#include <QObject>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel::core {

// Fetches pack manifests, keeps the instance's local copy and compares manifests with the
// files on disk. Reports only through results and the log.
class ManifestManager : public QObject {
    Q_OBJECT

public:
    explicit ManifestManager(QObject* parent = nullptr);

    std::optional<models::PackManifest> fetchManifest(const std::string& url,
                                                      const std::string& token);
    std::optional<models::PackManifest> loadLocalManifest(const std::string& serverId);
    bool saveLocalManifest(const models::PackManifest& manifest, const std::string& serverId);
    std::vector<FileDiff> diffManifest(const models::PackManifest& manifest,
                                       const std::filesystem::path& instanceDir);
    std::vector<std::filesystem::path> findOrphanFiles(const models::PackManifest& manifest,
                                                       const std::filesystem::path& instanceDir);

private:
    network::HttpClient m_http;
};

} // namespace qel::core
