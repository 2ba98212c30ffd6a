#pragma once

class QWidget;

namespace qel::ui {

// The controller's service calls are synchronous and block the event loop, so a busy state set
// right before one would reach the screen only after it. This lays out what waits for layout
// and paints the widget at once. Only layout requests are delivered on the way, never input.
void paintNow(QWidget* widget);

} // namespace qel::ui
