#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <vector>

class QWidget;

namespace qel::test {

// What a modal window showed when it came up.
struct SeenBox {
    QString title;
    QString text; // a message box's text, empty for other windows
    std::vector<QString> buttons;
};

// Answers the modal windows that open while it lives, the way a player would: each time a new
// modal widget becomes active, it is recorded and the handler runs once for it, inside the
// modal loop.
class ModalWatcher : public QObject {
public:
    using Handler = std::function<void(QWidget* modal)>;

    explicit ModalWatcher(Handler handler);
    // Clicks the button with this text on every modal window.
    explicit ModalWatcher(const QString& buttonText);

    const std::vector<SeenBox>& seen() const { return m_seen; }

    // Whether a watcher has taken this modal window.
    static bool answered(const QWidget* modal);
    static void markAnswered(QWidget* modal);

private:
    void poll();

    Handler m_handler;
    QTimer m_timer;
    std::vector<SeenBox> m_seen;
};

// Clicks the first button below root whose text is exactly this; a failed assertion when there
// is none.
void clickButton(QWidget* root, const QString& text);

} // namespace qel::test
