#include "ui/DisplayText.h"

#include <gtest/gtest.h>

using qel::ui::DisplayLimit;
using qel::ui::displayText;

TEST(DisplayText, CutsLongTextsToTheLimitEndingInAnEllipsis) {
    const DisplayLimit limit{10, 3};
    const std::string emoji = "\xf0\x9f\x98\x80"; // one character, two UTF-16 units
    struct Case {
        std::string text;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"short", "short"},
        {"0123456789", "0123456789"},
        {"0123456789X", "012345678…"},
        {"Привет, мир!", "Привет, м…"},
        // Never half of a pair: the emoji goes whole or not at all.
        {"0123456" + emoji + "89", "0123456" + QString::fromStdString(emoji) + "…"},
        {"01234567" + emoji + "9", "01234567…"},
        {"a\nb\nc", "a\nb\nc"},
        {"a\nb\nc\nd", "a\nb\nc…"},
        {"\n\n\n\n\n\n", "\n\n…"},
        // Every line break that a label honours counts, a CR LF pair as one.
        {"a\r\nb\r\nc", "a\r\nb\r\nc"},
        {"a\rb\rc\rd", "a\rb\rc…"},
        {"a\vb\fc\fd", "a\vb\fc…"},
        {"a\u2028b\u2028c\u2028d", "a\u2028b\u2028c…"},
        {"a\u2029b\u0085c\u2029d", "a\u2029b\u0085c…"},
        // Broken UTF-8 far past the limit is not decoded whole.
        {std::string(1 << 20, '\xff'), QString(9, QChar(0xfffd)) + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        EXPECT_EQ(displayText(c.text, limit), c.shown);
        EXPECT_EQ(displayText(QString::fromStdString(c.text), limit), c.shown);
    }
}
