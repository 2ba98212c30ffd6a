#include "ui/ServerListScreen.h"

#include "ui/ClickGuard.h"
#include "ui/DisplayText.h"
#include "ui/ElidedLabel.h"
#include "ui/FittingScrollArea.h"
#include "ui/PaintNow.h"
#include "ui/Theme.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

namespace qel::ui {

namespace {

const char* const kNoSelectionText = "Выберите сервер для подробностей";

QString detailsStyle() {
    return QStringLiteral("padding: 12px 16px;"
                          "background: %1;"
                          "border: 1px solid %2;"
                          "border-radius: 8px;"
                          "color: %3;"
                          "font-size: 13px;")
        .arg(Theme::kCard, Theme::kBorder, Theme::kText);
}

// The details of a server in rich text; the values come in as markup.
QString detailsHtml(const QString& name, const QString& description, const QString& version,
                    const QString& loader, const QString& ramMb) {
    return QStringLiteral("<b style='color:%1;'>%3</b><br>%4<br>"
                          "<span style='color:%2;'>"
                          "Версия: "
                          "%5 | "
                          "Загрузчик: "
                          "%6<br>"
                          "Рекомендуемая RAM: "
                          "%7 МБ</span>")
        .arg(Theme::kAccent, Theme::kMutedText, name, description, version, loader, ramMb);
}

// The service's texts go into rich text as text, never as markup.
QString html(const std::string& text) {
    return wrappableText(displayText(text)).toHtmlEscaped();
}

} // namespace

ServerListScreen::ServerListScreen(QWidget* parent)
    : QWidget(parent) {
    setupUi();
}

void ServerListScreen::setupUi() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->setSpacing(12);

    auto* topRow = new QHBoxLayout;
    m_userLabel = new ElidedLabel(QStringLiteral("Не авторизован"), this);
    QFont userFont = m_userLabel->font();
    userFont.setBold(true);
    userFont.setPointSize(13);
    m_userLabel->setFont(userFont);
    m_userLabel->setTextFormat(Qt::PlainText);
    topRow->addWidget(m_userLabel);
    topRow->addStretch();
    m_logoutButton = new QPushButton(QStringLiteral("Выйти"), this);
    m_logoutButton->setFixedWidth(80);
    m_logoutButton->setCursor(Qt::PointingHandCursor);
    topRow->addWidget(m_logoutButton);
    layout->addLayout(topRow);

    auto* serversGroup = new QGroupBox(QStringLiteral("Серверы"), this);
    auto* groupLayout = new QVBoxLayout(serversGroup);
    groupLayout->setSpacing(12);
    m_serverList = new QListWidget(serversGroup);
    // The one part that gives way, so that the page fits the window's smallest size even with
    // long details.
    m_serverList->setMinimumHeight(100);
    groupLayout->addWidget(m_serverList);
    auto* refreshRow = new QHBoxLayout;
    m_refreshButton = new QPushButton(QStringLiteral("Обновить"), serversGroup);
    // At least 100 wide rather than exactly: at 100 the sheet's padding clips the text.
    m_refreshButton->setMinimumWidth(100);
    m_refreshButton->setCursor(Qt::PointingHandCursor);
    refreshRow->addWidget(m_refreshButton);
    refreshRow->addStretch();
    groupLayout->addLayout(refreshRow);
    layout->addWidget(serversGroup);

    m_detailsLabel = new QLabel(QString::fromUtf8(kNoSelectionText));
    m_detailsLabel->setWordWrap(true);
    m_detailsLabel->setStyleSheet(detailsStyle());
    m_detailsLabel->setMinimumHeight(60);
    // Details that wrap past what the page holds at the window's smallest size (a name longer
    // than two lines) scroll, and the list keeps its room.
    layout->addWidget(new FittingScrollArea(m_detailsLabel, detailsHeightWithATwoLineName(), this));

    m_statusLabel = new ElidedLabel(this);
    m_statusLabel->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(Theme::kMutedText));
    layout->addWidget(m_statusLabel);

    auto* bottomRow = new QHBoxLayout;
    m_settingsButton = new QPushButton(QStringLiteral("Настройки"), this);
    m_settingsButton->setMinimumWidth(120);
    m_settingsButton->setCursor(Qt::PointingHandCursor);
    bottomRow->addWidget(m_settingsButton);
    bottomRow->addStretch();
    m_playButton = new QPushButton(QStringLiteral("Играть"), this);
    m_playButton->setMinimumWidth(140);
    m_playButton->setMinimumHeight(48);
    m_playButton->setEnabled(false);
    m_playButton->setCursor(Qt::PointingHandCursor);
    m_playButton->setStyleSheet(Theme::actionButtonStyle(Theme::kSuccess, 16, Theme::kSuccessHover,
                                                         Theme::kSuccessPressed));
    // The list comes back after a cancel with "Играть" where "Отмена" was.
    new ClickGuard(m_playButton);
    bottomRow->addWidget(m_playButton);
    layout->addLayout(bottomRow);

    connect(m_serverList, &QListWidget::currentRowChanged, this, [this] { onSelectionChanged(); });
    connect(m_playButton, &QPushButton::clicked, this, [this] { requestPlay(); });
    connect(m_settingsButton, &QPushButton::clicked, this, &ServerListScreen::settingsRequested);
    connect(m_logoutButton, &QPushButton::clicked, this, &ServerListScreen::logoutRequested);
    connect(m_refreshButton, &QPushButton::clicked, this, &ServerListScreen::refreshRequested);
}

int ServerListScreen::detailsHeightWithATwoLineName() const {
    m_detailsLabel->ensurePolished();
    QTextDocument sample;
    sample.setDefaultFont(m_detailsLabel->font());
    sample.setDocumentMargin(0);
    sample.setHtml(detailsHtml(QStringLiteral("X<br>X"), QStringLiteral("X"), QStringLiteral("X"),
                               QStringLiteral("X"), QStringLiteral("0")));
    const QMargins margins = m_detailsLabel->contentsMargins();
    return static_cast<int>(std::ceil(sample.size().height())) + margins.top() + margins.bottom();
}

void ServerListScreen::setServers(const std::vector<models::ServerInfo>& servers) {
    // The list is filled again on every way back to it; "Играть" must still mean the server
    // the player picked.
    const models::ServerInfo* picked = currentServer();
    const std::optional<std::string> pickedId = picked ? std::optional(picked->id) : std::nullopt;
    m_servers = servers;
    m_serverList->clear();
    for (const models::ServerInfo& server : m_servers) {
        m_serverList->addItem(QStringLiteral("%1  —  %2 (%3)")
                                  .arg(displayText(server.name), displayText(server.description),
                                       displayText(server.clientVersion)));
    }
    if (!m_servers.empty()) {
        m_serverList->setCurrentRow(rowOf(pickedId).value_or(0));
    }
}

std::optional<int> ServerListScreen::rowOf(const std::optional<std::string>& serverId) const {
    if (!serverId) {
        return std::nullopt;
    }
    const auto found =
        std::find_if(m_servers.begin(), m_servers.end(),
                     [&](const models::ServerInfo& server) { return server.id == *serverId; });
    if (found == m_servers.end()) {
        return std::nullopt;
    }
    return static_cast<int>(found - m_servers.begin());
}

void ServerListScreen::setUsername(const QString& name) {
    m_userLabel->setText(name);
}

void ServerListScreen::setStatus(const QString& text) {
    m_statusLabel->setText(text);
    // Each status comes right before a request that blocks: the list fetch, the update check.
    paintNow(this);
}

void ServerListScreen::focusList() {
    m_serverList->setFocus();
}

// Holds only until the next selection change, which sets the button again by whether a record is
// current.
void ServerListScreen::setPlayEnabled(bool enabled) {
    m_playButton->setEnabled(enabled);
}

void ServerListScreen::onSelectionChanged() {
    const models::ServerInfo* server = currentServer();
    if (!server) {
        m_detailsLabel->setText(QString::fromUtf8(kNoSelectionText));
        m_playButton->setEnabled(false);
        return;
    }
    m_detailsLabel->setText(detailsHtml(html(server->name), html(server->description),
                                        html(server->clientVersion), html(server->loader),
                                        QString::number(server->recommendedRamMb)));
    m_playButton->setEnabled(true);
}

void ServerListScreen::requestPlay() {
    if (const models::ServerInfo* server = currentServer()) {
        Q_EMIT playRequested(QString::fromStdString(server->id));
    }
}

// The pointer refers to an element of m_servers and is good only until the next setServers, so use
// it at once and don't store it.
const models::ServerInfo* ServerListScreen::currentServer() const {
    const int row = m_serverList->currentRow();
    // Qt reports -1 when no row is current. With three records, rows 0 to 2 pass and row 3 gives
    // null.
    if (row < 0 || static_cast<size_t>(row) >= m_servers.size()) {
        return nullptr;
    }
    return &m_servers[static_cast<size_t>(row)];
}

} // namespace qel::ui
