#pragma once

#include "models/JavaDistribution.h"
#include "network/HttpClient.h"
#include "platform/FileLock.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::core {

// Hands out a Java executable of a requested major version: the launcher's own install, one
// found on the machine, or a configured runtime downloaded and unpacked on the spot. Everything
// runs synchronously on the calling thread and nothing is cached between calls. Launchers on
// one data folder take turns with a runtime: one looks for it and installs it while the others
// wait.
class JavaManager : public QObject {
    Q_OBJECT

public:
    explicit JavaManager(QObject* parent = nullptr);

    // An empty path means failure; the reason has been logged.
    std::filesystem::path ensureJava(int version);

    std::optional<models::JavaDistribution> selectDistribution(int version) const;
    // Trusts any file at the expected place; no probe is made.
    std::optional<std::filesystem::path> findLocalJava(int version) const;
    // The major version reported by "--version", 0 when none can be read.
    static int getJavaMajorVersion(const std::filesystem::path& executable);
    std::optional<std::filesystem::path> findSystemJava(int version) const;

    // Refuses, before any download, a row without a digest or whose id is not one folder name.
    bool downloadJava(const models::JavaDistribution& distribution);
    // The format comes from the content; the archive type is not consulted.
    bool extractArchive(const std::filesystem::path& archivePath,
                        const std::filesystem::path& destination, const std::string& archiveType);

Q_SIGNALS:
    // Kept in the interface, not used yet: nothing in the launcher receives these two.
    void downloadProgress(int64_t downloaded, int64_t total);
    void statusMessage(QString msg);

private:
    // The configured row of that version, found without a log line.
    std::optional<models::JavaDistribution> configuredRow(int version) const;
    // No value when the lock could not be had in time; the reason has been logged.
    std::optional<platform::FileLock> lockRuntime(const models::JavaDistribution& distribution);
    std::filesystem::path findOrInstall(int version);

    network::HttpClient m_http;
};

} // namespace qel::core
