#include "ui/DownloadScreen.h"

#include "ui/ClickGuard.h"
#include "ui/DisplayText.h"
#include "ui/PaintNow.h"
#include "ui/ProgressBar.h"
#include "ui/Theme.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace qel::ui {

namespace {

const char* const kPreparingText = "Подготовка...";
const char* const kSpeedPendingText = "Скорость: расчёт...";
const char* const kNoFilesText = "0/0 файлов";
constexpr qint64 kSpeedWindowMs = 500;
// One frame at 60 Hz: the most often the progress view changes.
constexpr qint64 kFrameMs = 16;

// A share in whole percent, truncated; bounded so that an overshooting count still fits.
int percent(double done, double total) {
    // The total must be above zero, which the callers check. 2 of 3 gives 66, 299 of 300 stays at
    // 99, and 12 of 10 is held at 100.
    return static_cast<int>(std::clamp(done * 100.0 / total, 0.0, 100.0));
}

QFont boldFont(const QWidget* widget, int pointSize) {
    // Starting from the widget's own font keeps its family; only size and weight change.
    QFont font = widget->font();
    font.setPointSize(pointSize);
    font.setBold(true);
    return font;
}

QString inProgressStatusStyle() {
    return QStringLiteral("color: %1;").arg(Theme::kAccent);
}

} // namespace

DownloadScreen::DownloadScreen(QWidget* parent)
    : QWidget(parent) {
    m_lastBytes = 0;
    setupUi();
    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, &DownloadScreen::showPendingProgress);
    m_speedStepTimer.setSingleShot(true);
    m_speedStepTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_speedStepTimer, &QTimer::timeout, this, [this] {
        if (m_pendingProgress) {
            showPendingProgress();
        } else {
            updateSpeed(m_shownBytes);
        }
    });
}

void DownloadScreen::setupUi() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->setSpacing(10);

    m_spinnerPanel = new QWidget(this);
    auto* spinnerLayout = new QVBoxLayout(m_spinnerPanel);
    spinnerLayout->setAlignment(Qt::AlignCenter);
    spinnerLayout->setSpacing(16);
    m_spinnerLabel = new QLabel(QString::fromUtf8(kPreparingText), m_spinnerPanel);
    m_spinnerLabel->setFont(boldFont(m_spinnerLabel, 16));
    m_spinnerLabel->setAlignment(Qt::AlignCenter);
    m_spinnerLabel->setStyleSheet(inProgressStatusStyle());
    spinnerLayout->addWidget(m_spinnerLabel);
    m_spinnerBar = new QProgressBar(m_spinnerPanel);
    m_spinnerBar->setRange(0, 0);
    m_spinnerBar->setFixedHeight(6);
    m_spinnerBar->setFixedWidth(300);
    m_spinnerBar->setTextVisible(false);
    spinnerLayout->addWidget(m_spinnerBar, 0, Qt::AlignCenter);
    layout->addWidget(m_spinnerPanel);

    m_progressPanel = new QWidget(this);
    auto* progressLayout = new QVBoxLayout(m_progressPanel);
    progressLayout->setSpacing(10);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    m_statusLabel = new QLabel(QString::fromUtf8(kPreparingText), m_progressPanel);
    m_statusLabel->setFont(boldFont(m_statusLabel, 14));
    m_statusLabel->setStyleSheet(inProgressStatusStyle());
    progressLayout->addWidget(m_statusLabel);
    m_messageLabel = new QLabel(m_progressPanel);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(Theme::kText));
    m_messageLabel->hide();
    progressLayout->addWidget(m_messageLabel);

    auto* overallGroup = new QGroupBox(QStringLiteral("Общий прогресс"), m_progressPanel);
    auto* overallLayout = new QVBoxLayout(overallGroup);
    m_filesLabel = new QLabel(QString::fromUtf8(kNoFilesText), overallGroup);
    overallLayout->addWidget(m_filesLabel);
    m_overallBar = new ProgressBar(overallGroup);
    m_overallBar->setRange(0, 100);
    m_overallBar->setMinimumHeight(24);
    overallLayout->addWidget(m_overallBar);
    progressLayout->addWidget(overallGroup);

    auto* fileGroup = new QGroupBox(QStringLiteral("Текущий файл"), m_progressPanel);
    auto* fileLayout = new QVBoxLayout(fileGroup);
    m_fileBar = new ProgressBar(fileGroup);
    m_fileBar->setRange(0, 100);
    fileLayout->addWidget(m_fileBar);
    m_speedLabel = new QLabel(QString::fromUtf8(kSpeedPendingText), fileGroup);
    m_speedLabel->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::kMutedText));
    fileLayout->addWidget(m_speedLabel);
    progressLayout->addWidget(fileGroup);
    progressLayout->addStretch();
    layout->addWidget(m_progressPanel);

    auto* buttonRow = new QHBoxLayout;
    m_backButton = new QPushButton(QStringLiteral("Назад"), this);
    m_backButton->setFixedWidth(90);
    m_backButton->setCursor(Qt::PointingHandCursor);
    m_backButton->hide();
    buttonRow->addWidget(m_backButton);
    buttonRow->addStretch();
    m_cancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    m_cancelButton->setFixedWidth(90);
    m_cancelButton->setCursor(Qt::PointingHandCursor);
    // It comes up where "Играть" was, under the pointer that has just clicked that.
    new ClickGuard(m_cancelButton);
    buttonRow->addWidget(m_cancelButton);
    layout->addLayout(buttonRow);

    connect(m_cancelButton, &QPushButton::clicked, this, &DownloadScreen::cancelRequested);
    connect(m_backButton, &QPushButton::clicked, this, &DownloadScreen::backRequested);
    m_speedTimer.start();
    m_progressPanel->hide();
    m_spinnerPanel->show();
}

void DownloadScreen::reset() {
    showPendingProgress();
    m_overallBar->setValue(0);
    m_fileBar->setValue(0);
    m_statusLabel->setText(QString::fromUtf8(kPreparingText));
    m_statusLabel->setStyleSheet(inProgressStatusStyle());
    m_messageLabel->clear();
    m_messageLabel->hide();
    m_filesLabel->setText(QString::fromUtf8(kNoFilesText));
    m_speedLabel->setText(QString::fromUtf8(kSpeedPendingText));
    m_cancelButton->show();
    m_backButton->hide();
    m_lastBytes = 0;
    m_shownBytes = 0;
    m_speedTimer.restart();
    m_speedStepTimer.stop();
    showSpinner(QString::fromUtf8(kPreparingText));
}

void DownloadScreen::showSpinner(const QString& text) {
    m_spinnerLabel->setText(text);
    m_spinnerPanel->show();
    m_progressPanel->hide();
    // Each spinner step is a call that blocks: the access check, the manifest, Java, the start.
    paintNow(this);
}

void DownloadScreen::showProgress() {
    m_spinnerPanel->hide();
    m_progressPanel->show();
}

void DownloadScreen::setStatus(const QString& text) {
    m_statusLabel->setText(text);
    if (m_spinnerPanel->isVisible()) {
        m_spinnerLabel->setText(text);
        paintNow(this);
    }
}

void DownloadScreen::updateProgress(const qel::network::DownloadProgress& progress) {
    if (m_progressPanel->isHidden()) {
        showProgress();
    }
    m_pendingProgress = progress;
    if (m_frameTimer.isActive()) {
        return;
    }
    const qint64 sinceFrame = m_frameClock.isValid() ? m_frameClock.elapsed() : kFrameMs;
    if (sinceFrame < kFrameMs) {
        m_frameTimer.start(static_cast<int>(kFrameMs - sinceFrame));
        return;
    }
    showPendingProgress();
}

void DownloadScreen::showPendingProgress() {
    m_frameTimer.stop();
    if (!m_pendingProgress) {
        return;
    }
    const qel::network::DownloadProgress progress = *std::exchange(m_pendingProgress, {});
    m_frameClock.start();
    m_filesLabel->setText(QStringLiteral("%1/%2 файлов (%3 ошибок)")
                              .arg(progress.completedFiles)
                              .arg(progress.totalFiles)
                              .arg(progress.failedFiles));
    if (progress.totalFiles > 0) {
        m_overallBar->setValue(percent(progress.completedFiles, progress.totalFiles));
    }
    if (progress.currentFileTotal > 0) {
        m_fileBar->setValue(percent(static_cast<double>(progress.currentFileBytes),
                                    static_cast<double>(progress.currentFileTotal)));
    }
    updateSpeed(progress.downloadedBytes);
}

void DownloadScreen::updateSpeed(int64_t downloadedBytes) {
    m_shownBytes = downloadedBytes;
    const qint64 elapsedMs = m_speedTimer.elapsed();
    if (elapsedMs <= kSpeedWindowMs) {
        if (!m_speedStepTimer.isActive()) {
            m_speedStepTimer.start(static_cast<int>(kSpeedWindowMs + 1 - elapsedMs));
        }
        return;
    }
    const double megabytes = static_cast<double>(downloadedBytes - m_lastBytes) / 1048576.0;
    const double speed = megabytes / (static_cast<double>(elapsedMs) / 1000.0);
    m_speedLabel->setText(QStringLiteral("Скорость: %1 МБ/с").arg(speed, 0, 'f', 2));
    const bool bytesCame = downloadedBytes != m_lastBytes;
    m_lastBytes = downloadedBytes;
    m_speedTimer.restart();
    if (bytesCame) {
        m_speedStepTimer.start(static_cast<int>(kSpeedWindowMs + 1));
    } else {
        m_speedStepTimer.stop();
    }
}

void DownloadScreen::setFinished(bool success, const QString& message) {
    showPendingProgress();
    showProgress();
    if (success) {
        m_statusLabel->setText(QStringLiteral("Готово к игре!"));
        m_statusLabel->setStyleSheet(
            QStringLiteral("color: %1; font-weight: bold;").arg(Theme::kSuccess));
    } else {
        m_statusLabel->setText(QStringLiteral("Обновление не удалось"));
        m_statusLabel->setStyleSheet(
            QStringLiteral("color: %1; font-weight: bold;").arg(Theme::kError));
    }
    m_messageLabel->setText(wrappableText(message));
    m_messageLabel->show();
    m_cancelButton->hide();
    m_backButton->show();
}

} // namespace qel::ui
