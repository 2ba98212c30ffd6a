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
    // Signing out and a successful sign-in leave no password for the next person.
    void clearPassword();

Q_SIGNALS:
    void loginRequested(QString email, QString password);

private:
    void setupUi();
    void setFormEnabled(bool enabled);
    void unlock();
    bool isCountingDown() const;

    QLineEdit* m_emailEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QPushButton* m_loginButton = nullptr;
    QLabel* m_errorLabel = nullptr;
    QLabel* m_titleLabel = nullptr;
    QTimer* m_lockTimer = nullptr;
    // The field that had the focus when the form was disabled, which disabling takes away;
    // it gets the focus back when the form is enabled again.
    QLineEdit* m_focusField = nullptr;
};

} // namespace qel::ui
