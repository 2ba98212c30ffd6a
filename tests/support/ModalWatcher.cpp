#include "support/ModalWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace qel::test {
namespace {

constexpr const char* kHandledProperty = "qelTestHandled";
constexpr int kPollMs = 5;

SeenBox describe(QWidget* modal) {
    SeenBox box;
    box.title = modal->windowTitle();
    if (const auto* message = qobject_cast<QMessageBox*>(modal)) {
        box.text = message->text();
    }
    // The search covers nested children too; buttons without text, such as icon-only ones, are
    // left out.
    for (const QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
        if (!button->text().isEmpty()) {
            box.buttons.push_back(button->text());
        }
    }
    return box;
}

} // namespace

ModalWatcher::ModalWatcher(Handler handler)
    : m_handler(std::move(handler)) {
    connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
    m_timer.start(kPollMs);
}

ModalWatcher::ModalWatcher(const QString& buttonText)
    : ModalWatcher([buttonText](QWidget* modal) { clickButton(modal, buttonText); }) {}

void ModalWatcher::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || answered(modal)) {
        return;
    }
    markAnswered(modal);
    m_seen.push_back(describe(modal));
    m_handler(modal);
}

bool ModalWatcher::answered(const QWidget* modal) {
    return modal->property(kHandledProperty).toBool();
}

// A property rather than the address: a later box may take the same address.
void ModalWatcher::markAnswered(QWidget* modal) {
    modal->setProperty(kHandledProperty, true);
}

void clickButton(QWidget* root, const QString& text) {
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    // This failure does not throw or abort, so the caller goes on and the window stays open.
    ADD_FAILURE() << "no button \"" << text.toStdString() << "\" in "
                  << root->metaObject()->className();
}

} // namespace qel::test
