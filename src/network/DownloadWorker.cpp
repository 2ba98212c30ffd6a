#include "network/DownloadWorker.h"

#include "network/HttpClient.h"
#include "network/StreamHasher.h"
#include "platform/LogEscape.h"

#include <filesystem>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <system_error>
#include <utility>

namespace qel::network {

DownloadWorker::DownloadWorker(DownloadTask task, QObject* parent)
    : QObject(parent)
    , m_task(std::move(task)) {}

void DownloadWorker::run() {
    if (m_aborted) {
        return;
    }
    HttpClient http;
    if (!m_task.bearerToken.empty()) {
        http.setBearerToken(m_task.bearerToken);
    }
    // The bytes are hashed as they are written, so the file is never read back.
    StreamHasher digest;
    HttpClient::DataCallback hashWritten;
    if (!m_task.sha256.empty()) {
        hashWritten = [&digest](const char* data, std::size_t size) {
            digest.update(data, size);
        };
    }
    // The transfer calls back far more often than the counts change; a repeat tells no one
    // anything.
    int64_t lastDownloaded = -1;
    int64_t lastTotal = -1;
    const auto reportChange = [&](int64_t downloaded, int64_t total) {
        if (downloaded == lastDownloaded && total == lastTotal) {
            return;
        }
        lastDownloaded = downloaded;
        lastTotal = total;
        Q_EMIT progress(downloaded, total);
    };
    // A file that grows past the size its task lists (when above 0) is not the listed file.
    const auto listedSize = m_task.size > 0 ? std::optional(m_task.size) : std::nullopt;
    const HttpResponse response = http.downloadFile(m_task.url, m_task.destPath, reportChange,
                                                    &m_aborted, hashWritten, listedSize);
    const std::string actual = m_task.sha256.empty() ? std::string() : digest.finish();
    // The destination may already belong to a later batch.
    if (m_aborted) {
        return;
    }
    if (!response.succeeded()) {
        m_outOfSpace = response.outOfSpace;
        Q_EMIT finished(false,
                        QString::fromStdString("HTTP error " + std::to_string(response.statusCode) +
                                               ": " + response.error));
        return;
    }
    if (actual != m_task.sha256) {
        spdlog::error("SHA-256 mismatch for {}: expected={}, actual={}",
                      platform::logEscaped(m_task.destPath), platform::logEscaped(m_task.sha256),
                      actual);
        std::error_code ignored;
        std::filesystem::remove(m_task.destPath, ignored);
        Q_EMIT finished(false, QStringLiteral("SHA-256 mismatch"));
        return;
    }
    Q_EMIT finished(true, QString());
}

} // namespace qel::network
