#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace qel::ui {

// The sign-in form. Ready, Busy (setLoading) and Locked (lockFor) states; the error line is
// shown and hidden on its own by setError.
class LoginScreen : public QWidget {
    Q_OBJECT

public:
    explicit LoginScreen(QWidget* parent = nullptr);

    void setError(const QString& message);
    void setLoading(bool loading);
    void lockFor(int seconds);

Q_SIGNALS:
    void loginRequested(QString email, QString password);

private:
    void setupUi();
    void setFormEnabled(bool enabled);
    bool isCountingDown() const;

    QLineEdit* m_emailEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QPushButton* m_loginButton = nullptr;
    QLabel* m_errorLabel = nullptr;
    QLabel* m_titleLabel = nullptr;
    QTimer* m_lockTimer = nullptr;
};

} // namespace qel::ui
