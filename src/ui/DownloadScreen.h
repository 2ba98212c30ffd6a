#pragma once

#include "network/DownloadProgress.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qel::ui {

// Progress of a play request or a repair: a spinner view for steps without measurable
// progress, a progress view for the pack downloads, and a final headline.
class DownloadScreen : public QWidget {
    Q_OBJECT

public:
    explicit DownloadScreen(QWidget* parent = nullptr);

    void reset();
    void showSpinner(const QString& text);
    void showProgress();
    void setStatus(const QString& text);
    void updateProgress(const qel::network::DownloadProgress& progress);
    void setFinished(bool success, const QString& message);

Q_SIGNALS:
    void cancelRequested();
    void backRequested();

private:
    void setupUi();
    // Shows the newest record that updateProgress has kept back, if any.
    void showPendingProgress();
    void updateSpeed(int64_t downloadedBytes);

    QWidget* m_progressPanel = nullptr;
    QProgressBar* m_overallBar = nullptr;
    QProgressBar* m_fileBar = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_speedLabel = nullptr;
    QLabel* m_filesLabel = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_backButton = nullptr;
    QWidget* m_spinnerPanel = nullptr;
    QProgressBar* m_spinnerBar = nullptr;
    QLabel* m_spinnerLabel = nullptr;
    QElapsedTimer m_speedTimer;
    int64_t m_lastBytes = 0;
    // The outcome text of setFinished, under the headline.
    QLabel* m_messageLabel = nullptr;
    // Records come far faster than frames; the newest one waits for the next frame.
    std::optional<qel::network::DownloadProgress> m_pendingProgress;
    QElapsedTimer m_frameClock;
    QTimer m_frameTimer;
    // A stalled transfer sends no records, so the speed step also comes on its own once the
    // speed window has passed, until it has shown that no bytes came.
    QTimer m_speedStepTimer;
    // downloadedBytes of the newest record shown.
    int64_t m_shownBytes = 0;
};

} // namespace qel::ui
