#pragma once

#include "network/DownloadTask.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>

namespace qel::network {

// Downloads and checks one file on the thread it has been moved to.
class DownloadWorker : public QObject {
    Q_OBJECT

public:
    explicit DownloadWorker(DownloadTask task, QObject* parent = nullptr);

    // Callable from any thread: ends the transfer at its next progress report, after which the
    // worker neither touches the file again nor reports anything.
    void abort() { m_aborted = true; }
    // After a failed run: its file could not be written for lack of space or quota.
    bool ranOutOfSpace() const { return m_outOfSpace; }

public Q_SLOTS:
    void run();

Q_SIGNALS:
    void progress(int64_t downloaded, int64_t total);
    void finished(bool success, QString errorMsg);

private:
    DownloadTask m_task;
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_outOfSpace{false};
};

} // namespace qel::network
