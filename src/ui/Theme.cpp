/*
 * Assembles style sheet text for push buttons and keeps no state. The action style is the outlined
 * style followed by rules for the hover, pressed and disabled states, which override only colours,
 * so a button keeps its size in each state.
 */
#include "ui/Theme.h"

namespace qel::ui {

// All the values go in through one arg call, so a percent sign inside `spacing` is not taken for a
// placeholder.
QString Theme::outlinedButtonStyle(QLatin1String colour, int fontSizePx, int fontWeight,
                                   QLatin1String spacing) {
    return QStringLiteral("QPushButton {"
                          "  background: transparent;"
                          "  border: 2px solid %1;"
                          "  border-radius: 8px;"
                          "  color: %1;"
                          "  font-size: %2px;"
                          "  font-weight: %3;"
                          "  %4"
                          "}")
        .arg(colour, QString::number(fontSizePx), QString::number(fontWeight), spacing);
}

// A button under the pointer is hovered and pressed at once; the later pressed rule wins the
// background, while the hover colours stay.
QString Theme::actionButtonStyle(QLatin1String colour, int fontSizePx,
                                 QLatin1String hoverBackground, QLatin1String pressedBackground) {
    return outlinedButtonStyle(colour, fontSizePx, 700, QLatin1String("letter-spacing: 1px;")) +
           QStringLiteral("QPushButton:hover {"
                          "  color: %1;"
                          "  border-color: %1;"
                          "  background: %2;"
                          "}"
                          "QPushButton:pressed {"
                          "  background: %3;"
                          "}"
                          "QPushButton:disabled {"
                          "  color: %4;"
                          "  border-color: %5;"
                          "}")
               .arg(kHighlight, hoverBackground, pressedBackground, kMutedText, kDimBorder);
}

} // namespace qel::ui
