#pragma once

#include <QObject>
#include <cstdint>
#include <optional>

class QAbstractButton;
class QInputEvent;

namespace qel::ui {

// Lets a button act only on clicks that a player could have aimed at it: none made before the
// button was on display and none within the double-click interval after. When a screen
// switches under the pointer, the second click of a double click, or a click queued while the
// event loop was blocked, would otherwise land on whatever button now stands there.
class ClickGuard : public QObject {
    Q_OBJECT

public:
    // Guards `button` for its whole life; the guard is its child.
    explicit ClickGuard(QAbstractButton* button);

    // Milliseconds of the clock that stamps input events (on Linux the monotonic clock, in the
    // 32 bits that X11 and Wayland carry).
    static uint32_t inputClockNow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool aimed(const QInputEvent& event) const;

    bool m_awaitingPaint = false;
    // When the button was first painted after it was last shown; none while hidden.
    std::optional<uint32_t> m_shownAt;
};

} // namespace qel::ui
