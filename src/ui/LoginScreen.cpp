#include "ui/LoginScreen.h"

#include "ui/DisplayText.h"
#include "ui/PaintNow.h"
#include "ui/Theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qel::ui {

namespace {

QString formStyle() {
    return QStringLiteral("QWidget#loginForm {"
                          "  background: %1;"
                          "  border: 1px solid %2;"
                          "  border-radius: 10px;"
                          "  padding: 32px;"
                          "}")
        .arg(Theme::kCard, Theme::kBorder);
}

QString captionStyle() {
    return QStringLiteral("color: %1; font-size: 12px; font-weight: 600;"
                          "text-transform: uppercase; letter-spacing: 1px; "
                          "background: transparent;")
        .arg(Theme::kMutedText);
}

QString errorStyle() {
    return QStringLiteral("color: %1; font-weight: bold; font-size: 13px;"
                          "background: %2;"
                          "border: 1px solid %3;"
                          "border-radius: 6px;"
                          "padding: 8px 12px;")
        .arg(Theme::kError, Theme::kErrorBackground, Theme::kErrorBorder);
}

QString countdownText(int seconds) {
    return QStringLiteral("Подождите %1 сек.").arg(seconds);
}

} // namespace

LoginScreen::LoginScreen(QWidget* parent)
    : QWidget(parent) {
    m_lockTimer = nullptr;
    setupUi();
}

void LoginScreen::setupUi() {
    auto* layout = new QVBoxLayout(this);

    auto* form = new QWidget(this);
    form->setObjectName(QStringLiteral("loginForm"));
    form->setFixedWidth(380);
    form->setStyleSheet(formStyle());
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setSpacing(12);
    formLayout->setContentsMargins(32, 32, 32, 32);

    m_titleLabel = new QLabel(QStringLiteral("DidOraruruz"), form);
    QFont titleFont = m_titleLabel->font();
    titleFont.setPointSize(26);
    titleFont.setBold(true);
    m_titleLabel->setFont(titleFont);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setStyleSheet(
        QStringLiteral("color: %1;background: transparent;").arg(Theme::kAccent));
    formLayout->addWidget(m_titleLabel);

    auto* subtitle = new QLabel(QStringLiteral("Войдите в свой аккаунт"), form);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; background: transparent;")
                                .arg(Theme::kMutedText));
    formLayout->addWidget(subtitle);
    formLayout->addSpacing(16);

    auto* emailCaption = new QLabel(QStringLiteral("Email"), form);
    emailCaption->setStyleSheet(captionStyle());
    formLayout->addWidget(emailCaption);

    m_emailEdit = new QLineEdit(form);
    m_emailEdit->setPlaceholderText(QStringLiteral("player@example.com"));
    m_emailEdit->setMinimumHeight(40);
    formLayout->addWidget(m_emailEdit);

    auto* passwordCaption = new QLabel(QStringLiteral("Пароль"), form);
    passwordCaption->setStyleSheet(captionStyle());
    formLayout->addWidget(passwordCaption);

    m_passwordEdit = new QLineEdit(form);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_passwordEdit->setPlaceholderText(QStringLiteral("••••••••"));
    m_passwordEdit->setMinimumHeight(40);
    formLayout->addWidget(m_passwordEdit);
    formLayout->addSpacing(4);

    m_errorLabel = new QLabel(form);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->hide();
    m_errorLabel->setStyleSheet(errorStyle());
    formLayout->addWidget(m_errorLabel);
    formLayout->addSpacing(4);

    m_loginButton = new QPushButton(QStringLiteral("Войти"), form);
    m_loginButton->setMinimumHeight(44);
    m_loginButton->setCursor(Qt::PointingHandCursor);
    m_loginButton->setStyleSheet(
        Theme::actionButtonStyle(Theme::kAccent, 15, Theme::kAccentHover, Theme::kPressed));
    formLayout->addWidget(m_loginButton);

    layout->addWidget(form, 0, Qt::AlignCenter);

    connect(m_loginButton, &QPushButton::clicked, this, [this] {
        Q_EMIT loginRequested(m_emailEdit->text().trimmed(), m_passwordEdit->text());
    });
    connect(m_passwordEdit, &QLineEdit::returnPressed, m_loginButton, &QPushButton::click);
    connect(
        m_emailEdit, &QLineEdit::returnPressed, m_emailEdit, [this] { m_passwordEdit->setFocus(); },
        Qt::DirectConnection);
}

void LoginScreen::setError(const QString& message) {
    if (message.isEmpty()) {
        m_errorLabel->hide();
        return;
    }
    m_errorLabel->setText(wrappableText(message));
    m_errorLabel->show();
}

void LoginScreen::setLoading(bool loading) {
    if (isCountingDown()) {
        return;
    }
    setFormEnabled(!loading);
    m_loginButton->setText(loading ? QStringLiteral("Вход...") : QStringLiteral("Войти"));
    if (loading) {
        // The sign-in request that follows blocks until it is answered.
        paintNow(this);
    }
}

void LoginScreen::lockFor(int seconds) {
    if (m_lockTimer) {
        m_lockTimer->stop();
        m_lockTimer->disconnect();
    } else {
        m_lockTimer = new QTimer(this);
    }
    if (seconds <= 0) {
        unlock();
        return;
    }
    setFormEnabled(false);
    m_loginButton->setText(countdownText(seconds));
    connect(m_lockTimer, &QTimer::timeout, this, [this, remaining = seconds]() mutable {
        --remaining;
        if (remaining <= 0) {
            unlock();
            return;
        }
        m_loginButton->setText(countdownText(remaining));
    });
    m_lockTimer->start(1000);
}

void LoginScreen::clearPassword() {
    m_passwordEdit->clear();
}

void LoginScreen::unlock() {
    m_lockTimer->stop();
    setFormEnabled(true);
    m_loginButton->setText(QStringLiteral("Войти"));
}

void LoginScreen::setFormEnabled(bool enabled) {
    if (!enabled && !m_focusField) {
        // A click on the button takes the focus there; typing then belongs in the password.
        const QWidget* focus = window()->focusWidget();
        if (focus == m_emailEdit) {
            m_focusField = m_emailEdit;
        } else if (focus == m_passwordEdit || focus == m_loginButton) {
            m_focusField = m_passwordEdit;
        }
    }
    m_loginButton->setEnabled(enabled);
    m_emailEdit->setEnabled(enabled);
    m_passwordEdit->setEnabled(enabled);
    if (enabled && m_focusField) {
        m_focusField->setFocus();
        m_focusField = nullptr;
    }
}

bool LoginScreen::isCountingDown() const {
    // The timer does not exist before the first lockFor, so the null check comes first.
    return m_lockTimer && m_lockTimer->isActive();
}

} // namespace qel::ui
