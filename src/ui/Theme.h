#pragma once

#include <QLatin1String>
#include <QString>

namespace qel::ui {

// The launcher's colours, by what they paint, and the button sheets that several screens share.
// Every style sheet takes its colours from here.
class Theme {
public:
    // Surfaces, darkest first.
    static constexpr QLatin1String kWindow{"#00010E"};
    // The status bar and tool tips.
    static constexpr QLatin1String kBar{"#010110"};
    // Line edits, lists, progress bars and spin boxes.
    static constexpr QLatin1String kField{"#050a16"};
    // Group boxes, the sign-in form and the server details.
    static constexpr QLatin1String kCard{"#080d1a"};
    static constexpr QLatin1String kRowHover{"#0c1a30"};
    static constexpr QLatin1String kRowDivider{"#0c1e38"};
    static constexpr QLatin1String kRowSelected{"#102845"};
    static constexpr QLatin1String kPressed{"#0e2240"};

    // Outlines.
    static constexpr QLatin1String kBorder{"#1a3a5c"};
    // A disabled control's outline and the line above the status bar.
    static constexpr QLatin1String kDimBorder{"#0e2236"};
    static constexpr QLatin1String kScrollHandleHover{"#26669a"};

    // Text and accents.
    static constexpr QLatin1String kText{"#c8d6e5"};
    static constexpr QLatin1String kMutedText{"#636e82"};
    static constexpr QLatin1String kAccent{"#26A4EF"};
    // A hovered main button, the selected row and the bright end of a progress bar.
    static constexpr QLatin1String kHighlight{"#8FFDFF"};
    static constexpr QLatin1String kSuccess{"#92FF94"};
    static constexpr QLatin1String kError{"#ff6b6b"};

    // The tints behind the coloured buttons and the sign-in error.
    static constexpr QLatin1String kAccentHover{"#040f1e"};
    static constexpr QLatin1String kSuccessHover{"#051214"};
    static constexpr QLatin1String kSuccessPressed{"#0c2022"};
    static constexpr QLatin1String kErrorHover{"#1a0e12"};
    static constexpr QLatin1String kErrorBackground{"#1a0a10"};
    static constexpr QLatin1String kErrorBorder{"#4d2228"};

    // A transparent button drawn as an outline and a label in one colour; `spacing` is its last
    // declaration, which sets its letters or its padding apart.
    static QString outlinedButtonStyle(QLatin1String colour, int fontSizePx, int fontWeight,
                                       QLatin1String spacing);
    // The outlined button of a screen's main action (sign in, play): it lights up on hover,
    // darkens when pressed and greys out while disabled.
    static QString actionButtonStyle(QLatin1String colour, int fontSizePx,
                                     QLatin1String hoverBackground,
                                     QLatin1String pressedBackground);
};

} // namespace qel::ui
