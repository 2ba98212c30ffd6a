#pragma once

#include <cstdint>
#include <thread>

class QPointF;
class QWidget;
class QWindow;

namespace qel::test {

// QTest stamps its mouse events from a counter of its own; these put that counter on the
// clock that the launcher's click guard reads, so a test click is made "now" (plus offsetMs).
void stampTestClicksAt(int32_t offsetMs = 0);

// Waits until a screen that has just come on display takes clicks (the double-click interval
// and a margin), then stamps the next test clicks with the present.
void waitUntilClicksCount();

// A player's click, or double click, at the centre of `target`: after waitUntilClicksCount,
// through its window as the window system delivers it, so the events go to whatever widget is
// under the pointer when each arrives (a double click's second press after the screen switched).
void clickAsAPlayer(QWidget* target);
void doubleClickAsAPlayer(QWidget* target);
// The same double click with its second click made `gapMs` after the first, from another
// thread, so that a step which blocks the event loop meanwhile finds it queued. Keep the
// thread until the events had time to arrive.
// A press and a release at `local` in `window`, stamped `madeAt`, posted as the window system
// queues them; safe from any thread.
void postClick(QWindow* window, const QPointF& local, uint32_t madeAt);
std::jthread doubleClickWithTheSecondQueued(QWidget* target, int gapMs);

} // namespace qel::test
