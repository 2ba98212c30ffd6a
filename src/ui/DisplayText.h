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

// The text for a label that wraps: a wrapped label breaks lines only where words may break, so a
// longer run without such a place (a file name, a digest, a path) would be cut at its edge.
// Such a run gets a zero-width space (U+200B) after each of its characters; shorter words,
// which every wrapped label holds whole, stay as they are.
QString wrappableText(const QString& text);

} // namespace qel::ui
