#include "ui/ConnectionScreen.h"

#include "ui/PaintNow.h"
#include "ui/Theme.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qel::ui {

namespace {

const char* const kConnectingText = "Подключение к серверу...";

QString busyBarStyle() {
    return QStringLiteral("QProgressBar {"
                          "  background: %1;"
                          "  border: 1px solid %2;"
                          "  border-radius: 3px;"
                          "}"
                          "QProgressBar::chunk {"
                          "  background: %3;"
                          "  border-radius: 2px;"
                          "}")
        .arg(Theme::kField, Theme::kBorder, Theme::kAccent);
}

QString closeButtonStyle() {
    return Theme::outlinedButtonStyle(Theme::kError, 14, 600,
                                      QLatin1String("padding: 10px 24px;")) +
           QStringLiteral("QPushButton:hover {"
                          "  background: %1;"
                          "  border-color: %2;"
                          "}")
               .arg(Theme::kErrorHover, Theme::kError);
}

} // namespace

ConnectionScreen::ConnectionScreen(QWidget* parent)
    : QWidget(parent) {
    m_attempt = 0;
    m_retryTimer = new QTimer(this);
    // Restarted after each tick's check has returned, so that a check that hangs until its
    // time-out is still followed by a whole interval in which the window answers.
    m_retryTimer->setSingleShot(true);
    // A coarse timer may fire a twentieth early.
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_retryTimer, &QTimer::timeout, this, [this] { onRetryTick(); });
    setupUi();
}

void ConnectionScreen::setupUi() {
    auto* layout = new QVBoxLayout(this);

    auto* card = new QWidget(this);
    card->setFixedWidth(400);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setSpacing(16);
    // Filled, not aligned: an aligned layout would not give a wrapped status the height of all
    // its lines; the texts are centred on their own.

    m_titleLabel = new QLabel(QStringLiteral("DidOraruruz"), card);
    QFont titleFont = m_titleLabel->font();
    titleFont.setPointSize(24);
    titleFont.setBold(true);
    m_titleLabel->setFont(titleFont);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::kAccent));
    cardLayout->addWidget(m_titleLabel);
    cardLayout->addSpacing(12);

    m_progressBar = new QProgressBar(card);
    m_progressBar->setRange(0, 0);
    m_progressBar->setFixedHeight(6);
    m_progressBar->setTextVisible(false);
    m_progressBar->setStyleSheet(busyBarStyle());
    cardLayout->addWidget(m_progressBar);

    m_statusLabel = new QLabel(QString::fromUtf8(kConnectingText), card);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(Theme::kMutedText));
    cardLayout->addWidget(m_statusLabel);
    cardLayout->addSpacing(20);

    m_closeButton = new QPushButton(QStringLiteral("Закрыть лаунчер"), card);
    m_closeButton->setMinimumHeight(40);
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setStyleSheet(closeButtonStyle());
    cardLayout->addWidget(m_closeButton);

    layout->addWidget(card, 0, Qt::AlignCenter);
    connect(m_closeButton, &QPushButton::clicked, this, &ConnectionScreen::closeRequested);
}

void ConnectionScreen::startRetrying(int intervalMs) {
    m_attempt = 0;
    m_statusLabel->setText(QString::fromUtf8(kConnectingText));
    m_progressBar->show();
    m_retrying = true;
    m_retryTimer->start(intervalMs);
}

void ConnectionScreen::stopRetrying() {
    m_retrying = false;
    m_retryTimer->stop();
    m_progressBar->hide();
}

// While the timer runs, this text lasts only until the next tick, which writes the attempt number
// over it.
void ConnectionScreen::setStatus(const QString& text) {
    m_statusLabel->setText(text);
}

void ConnectionScreen::onRetryTick() {
    ++m_attempt;
    m_statusLabel->setText(QStringLiteral("Попытка подключения #%1...").arg(m_attempt));
    // The check that the tick asks for blocks until the service answers or times out.
    paintNow(this);
    Q_EMIT retryRequested();
    if (m_retrying) {
        m_retryTimer->start();
    }
}

} // namespace qel::ui
