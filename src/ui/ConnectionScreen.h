#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qel::ui {

// Shown while the service is unreachable: counts attempts and asks for a retry on each tick.
class ConnectionScreen : public QWidget {
    Q_OBJECT

public:
    explicit ConnectionScreen(QWidget* parent = nullptr);

    void startRetrying(int intervalMs);
    void stopRetrying();
    void setStatus(const QString& text);

Q_SIGNALS:
    void retryRequested();
    void closeRequested();

private:
    void setupUi();
    void onRetryTick();

    QLabel* m_titleLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_closeButton = nullptr;
    QTimer* m_retryTimer = nullptr;
    int m_attempt = 0;
    bool m_retrying = false;
};

} // namespace qel::ui
