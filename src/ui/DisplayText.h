#pragma once

#include <QString>
#include <string_view>

namespace qel::ui {

// Texts from the service are bounded before they are shown, so that no answer can make a
// widget lay out megabytes or a box grow past the screen: a longer text is cut and ends in "…".
struct DisplayLimit {
    qsizetype characters;
    qsizetype lines;
};

// A name, version, reason or failure text.
inline constexpr DisplayLimit kLineLimit{300, 4};
// Release notes.
inline constexpr DisplayLimit kNotesLimit{1500, 20};

// The text, cut to the limit.
QString displayText(const QString& text, DisplayLimit limit = kLineLimit);
// The same for UTF-8 text, of which only what can be shown is decoded.
QString displayText(std::string_view utf8, DisplayLimit limit = kLineLimit);

} // namespace qel::ui
