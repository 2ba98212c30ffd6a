#include "network/DownloadManager.h"

#include "network/DownloadWorker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>
#include <algorithm>
#include <spdlog/spdlog.h>
#include <utility>

namespace qel::network {
namespace {

constexpr int kThreadWaitMs = 5000;
// A worker's transfer, hashing and logging need far less than the default 8 MiB.
constexpr uint kWorkerStackBytes = 256 * 1024;

// Asks the thread to quit and waits for it. One that still runs afterwards is detached, so that
// nothing destroys it while it runs; it deletes itself once it ends.
void releaseThread(QThread* thread) {
    thread->quit();
    if (!thread->wait(QDeadlineTimer(kThreadWaitMs, Qt::CoarseTimer))) {
        thread->setParent(nullptr);
    }
}

} // namespace

DownloadManager::DownloadManager(QObject* parent)
    : QObject(parent) {}

DownloadManager::~DownloadManager() {
    cancel();
    // Threads of workers that have already reported may still wait for their queued quit.
    for (QThread* thread : findChildren<QThread*>(Qt::FindDirectChildrenOnly)) {
        releaseThread(thread);
    }
}

void DownloadManager::setMaxConcurrent(int maxConcurrent) {
    m_maxConcurrent = std::max(maxConcurrent, 1);
}

void DownloadManager::setBearerToken(const std::string& token) {
    m_tokenSource = [token] {
        return token;
    };
}

void DownloadManager::setTokenSource(TokenSource source) {
    m_tokenSource = std::move(source);
}

void DownloadManager::enqueue(std::vector<DownloadTask> tasks) {
    QMutexLocker lock(&m_mutex);
    m_progress.totalFiles = 0;
    m_progress.completedFiles = 0;
    m_progress.failedFiles = 0;
    m_progress.totalBytes = 0;
    m_progress.downloadedBytes = 0;
    m_errors.clear();
    m_outOfSpace = false;
    for (DownloadTask& task : tasks) {
        m_progress.totalBytes += task.size;
        ++m_progress.totalFiles;
        m_queue.push_back(std::move(task));
    }
}

void DownloadManager::start() {
    if (m_running) {
        return;
    }
    m_running = true;
    m_cancelled = false;
    {
        QMutexLocker lock(&m_mutex);
        spdlog::info("Download manager starting: {} files, {} bytes total", m_progress.totalFiles,
                     m_progress.totalBytes);
    }
    startNextBatch();
    // An empty queue starts no worker, so nothing else would end the batch.
    QMutexLocker lock(&m_mutex);
    endBatchIfIdle();
}

void DownloadManager::cancel() {
    m_cancelled = true;
    QMutexLocker lock(&m_mutex);
    m_queue.clear();
    // Cut every worker off first: aborted transfers end together, and neither a report still on
    // its way nor a later one can reach this manager or be taken for a new worker's.
    for (DownloadWorker* worker : m_workers) {
        worker->abort();
        disconnect(worker, nullptr, this, nullptr);
    }
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    ++m_cancels;
    for (QThread* thread : m_threads) {
        releaseThread(thread);
    }
    m_threads.clear();
    m_workers.clear();
    m_reportedBytes.clear();
    m_workerIds.clear();
    m_running = false;
}

void DownloadManager::startNextBatch() {
    QMutexLocker lock(&m_mutex);
    // One token for the files that start together: asking once keeps them from refreshing it
    // under each other's feet.
    std::optional<std::string> token;
    while (!m_queue.empty() && static_cast<int>(m_threads.size()) < m_maxConcurrent) {
        if (m_cancelled) {
            break;
        }
        DownloadTask task = std::move(m_queue.front());
        m_queue.pop_front();
        if (task.bearerToken.empty() && m_tokenSource) {
            if (!token) {
                // The source may refresh the token, and whoever hears of that may cancel.
                token = m_tokenSource();
                if (m_cancelled) {
                    break;
                }
            }
            task.bearerToken = *token;
        }
        auto* thread = new QThread(this);
        thread->setStackSize(kWorkerStackBytes);
        auto* worker = new DownloadWorker(std::move(task));
        worker->moveToThread(thread);
        const uint64_t workerId = m_nextWorkerId++;
        connect(thread, &QThread::started, worker, &DownloadWorker::run);
        connect(worker, &DownloadWorker::progress, this,
                [this, workerId](int64_t downloaded, int64_t total) {
                    onWorkerProgress(workerId, downloaded, total);
                });
        connect(worker, &DownloadWorker::finished, this,
                [this, workerId](bool success, const QString& error) {
                    onWorkerFinished(workerId, success, error);
                });
        connect(worker, &DownloadWorker::finished, thread, &QThread::quit);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        m_threads.push_back(thread);
        m_workers.push_back(worker);
        m_reportedBytes.push_back(0);
        m_workerIds.push_back(workerId);
        thread->start();
    }
}

void DownloadManager::onWorkerProgress(uint64_t workerId, int64_t downloaded, int64_t total) {
    QMutexLocker lock(&m_mutex);
    const auto index = indexOfWorker(workerId);
    if (!index) {
        return;
    }
    m_progress.currentFileBytes = downloaded;
    m_progress.currentFileTotal = total;
    int64_t& reported = m_reportedBytes[*index];
    if (downloaded > reported) {
        m_progress.downloadedBytes += downloaded - reported;
        reported = downloaded;
    }
    Q_EMIT progressUpdated(m_progress);
}

void DownloadManager::onWorkerFinished(uint64_t workerId, bool success, const QString& error) {
    QMutexLocker lock(&m_mutex);
    const auto index = indexOfWorker(workerId);
    if (!index) {
        return;
    }
    if (success) {
        ++m_progress.completedFiles;
    } else {
        ++m_progress.failedFiles;
        m_errors.push_back(error.toStdString());
        m_outOfSpace = m_outOfSpace || m_workers[*index]->ranOutOfSpace();
    }
    const auto offset = static_cast<std::ptrdiff_t>(*index);
    m_workers.erase(m_workers.begin() + offset);
    m_threads.erase(m_threads.begin() + offset);
    m_reportedBytes.erase(m_reportedBytes.begin() + offset);
    m_workerIds.erase(m_workerIds.begin() + offset);
    const unsigned cancelsBefore = m_cancels;
    Q_EMIT progressUpdated(m_progress);
    // A receiver that cancelled has ended this batch; whatever runs now belongs to another.
    if (m_cancels != cancelsBefore) {
        return;
    }
    startNextBatch();
    endBatchIfIdle();
}

std::optional<std::size_t> DownloadManager::indexOfWorker(uint64_t workerId) const {
    const auto it = std::find(m_workerIds.begin(), m_workerIds.end(), workerId);
    if (it == m_workerIds.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - m_workerIds.begin());
}

void DownloadManager::endBatchIfIdle() {
    if (!m_queue.empty() || !m_threads.empty()) {
        return;
    }
    m_running = false;
    spdlog::info("Download manager finished: {}/{} ok, {} failed", m_progress.completedFiles,
                 m_progress.totalFiles, m_progress.failedFiles);
    Q_EMIT allCompleted(m_progress.failedFiles == 0);
}

} // namespace qel::network
