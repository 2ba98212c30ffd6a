#pragma once

#include "network/DownloadProgress.h"
#include "network/DownloadTask.h"

#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QThread;

namespace qel::network {

class DownloadWorker;

// Runs one batch of downloads at a time, one worker thread per file, at most m_maxConcurrent at
// once. Lives on the GUI thread; its signals are emitted there while m_mutex is held. The mutex
// is recursive because a completion receiver may start the next batch from its slot.
class DownloadManager : public QObject {
    Q_OBJECT

public:
    // Gives the token for one file as that file starts, on the GUI thread; empty for none.
    using TokenSource = std::function<std::string()>;

    explicit DownloadManager(QObject* parent = nullptr);
    ~DownloadManager() override;

    void setMaxConcurrent(int maxConcurrent);
    void setBearerToken(const std::string& token);
    // Asked for each file without a token of its own, so that a file that starts late in a long
    // batch still carries a token that is valid when its request starts.
    void setTokenSource(TokenSource source);
    void enqueue(std::vector<DownloadTask> tasks);
    void start();
    void cancel();
    // A file of the last batch could not be written for lack of space or quota. GUI thread.
    bool ranOutOfSpace() const { return m_outOfSpace; }

Q_SIGNALS:
    void progressUpdated(const qel::network::DownloadProgress& progress);
    void fileCompleted(const QString& path);
    void fileFailed(const QString& path, const QString& error);
    void allCompleted(bool allSucceeded);

private Q_SLOTS:
    // workerId names the reporting worker; the connections of startNextBatch bind it.
    void onWorkerProgress(uint64_t workerId, int64_t downloaded, int64_t total);
    void onWorkerFinished(uint64_t workerId, bool success, const QString& error);

private:
    void startNextBatch();
    // Both expect m_mutex to be held.
    std::optional<std::size_t> indexOfWorker(uint64_t workerId) const;
    void endBatchIfIdle();

    int m_maxConcurrent = 4;
    TokenSource m_tokenSource;
    std::deque<DownloadTask> m_queue;
    std::vector<QThread*> m_threads;
    std::vector<DownloadWorker*> m_workers;
    // Bytes of each running worker's latest report; index i belongs to m_workers index i.
    std::vector<int64_t> m_reportedBytes;
    // Never reused, so that a report still on its way from a released worker matches none of
    // the running ones; index i belongs to m_workers index i.
    std::vector<uint64_t> m_workerIds;
    uint64_t m_nextWorkerId = 0;
    DownloadProgress m_progress;
    std::vector<std::string> m_errors;
    bool m_outOfSpace = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cancelled{false};
    // Raised by every cancel, so that a slot can tell that its batch was cancelled by a receiver
    // of its own signal.
    unsigned m_cancels = 0;
    QRecursiveMutex m_mutex;
};

} // namespace qel::network
