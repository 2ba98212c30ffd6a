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
// once; only the workers' transfers and hashing run off the GUI thread.
//
// Contract:
// - Every call (construction, setters, enqueue, start, cancel, destruction) comes on the GUI
//   thread, where the manager lives. Workers reach it only through queued signals and never
//   take m_mutex.
// - progressUpdated and allCompleted are emitted on the GUI thread while m_mutex is held, and
//   their receivers run inside that section. They may call back in: cancel, or enqueue and start
//   the next batch (a receiver of the pack installer's completion may start the next install).
//   The pack installer's completion slot runs inside the last worker's finish, and with it the
//   controller's launch step, up to the game's start.
// - The token source is asked under m_mutex too; a refresh it makes may end in a cancel.
// - m_mutex is recursive for those calls back in, which take it again on the thread that
//   already holds it. Where work follows an emission or the token source, the manager first
//   checks m_cancels or m_cancelled, so that it never carries on a batch a receiver cancelled.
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
    // Kept in the interface, not used yet: nothing emits or receives these two.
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
    // The failure text of each failed file of the batch; kept for diagnosis, nothing reads it yet.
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
