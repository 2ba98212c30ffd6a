#include "ui/DisplayText.h"

#include <QTextBoundaryFinder>
#include <algorithm>

namespace qel::ui {

namespace {

// Four UTF-8 bytes make at least one UTF-16 unit, so this much of the input decodes to more
// than the limit whenever the whole text is longer.
constexpr std::size_t kMaxBytesPerUnit = 4;

const QChar kEllipsis(0x2026);
const QChar kZeroWidthSpace(0x200b);

// The most characters that every wrapped label holds on one line.
constexpr qsizetype kLongestWholeRun = 20;

// Every character that a label or an editor starts a new line at: line feed, vertical tab, form
// feed, carriage return, next line, and the line and paragraph separators.
bool isLineBreak(QChar c) {
    switch (c.unicode()) {
    case 0x000a:
    case 0x000b:
    case 0x000c:
    case 0x000d:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// A carriage return and the line feed after it end one line.
bool endsALine(const QString& text, qsizetype at) {
    return isLineBreak(text.at(at)) && !(text.at(at) == QLatin1Char('\r') && at + 1 < text.size() &&
                                         text.at(at + 1) == QLatin1Char('\n'));
}

// `run` with a zero-width space after each character but the last, never inside a character
// made of several units (a surrogate pair, a letter and its accent).
QString breakableEverywhere(const QString& run) {
    QString out;
    out.reserve(run.size() * 2);
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, run);
    qsizetype start = 0;
    for (qsizetype end = characters.toNextBoundary(); end > 0 && end < run.size();
         end = characters.toNextBoundary()) {
        out += QStringView(run).sliced(start, end - start);
        out += kZeroWidthSpace;
        start = end;
    }
    out += QStringView(run).sliced(start);
    return out;
}

} // namespace

QString displayText(const QString& text, DisplayLimit limit) {
    qsizetype end = std::min(text.size(), limit.characters);
    qsizetype breaks = 0;
    for (qsizetype at = 0; at < end; ++at) {
        if (endsALine(text, at) && ++breaks == limit.lines) {
            end = at;
        }
    }
    if (end == text.size()) {
        return text;
    }
    // Room for the ellipsis, and never half of a surrogate pair.
    end = std::min(end, limit.characters - 1);
    if (end > 0 && text.at(end - 1).isHighSurrogate()) {
        --end;
    }
    return text.left(end) + kEllipsis;
}

QString displayText(std::string_view utf8, DisplayLimit limit) {
    const std::size_t decoded =
        std::min(utf8.size(), static_cast<std::size_t>(limit.characters + 1) * kMaxBytesPerUnit);
    return displayText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(decoded)), limit);
}

QString wrappableText(const QString& text) {
    QString out;
    out.reserve(text.size());
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    for (qsizetype end = breaks.toNextBoundary(); end > 0; end = breaks.toNextBoundary()) {
        const QString run = text.sliced(start, end - start);
        out += run.trimmed().size() > kLongestWholeRun ? breakableEverywhere(run) : run;
        start = end;
    }
    return out;
}

} // namespace qel::ui
