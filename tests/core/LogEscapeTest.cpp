#include "core/LogEscape.h"

#include <gtest/gtest.h>

using qel::core::logEscaped;

TEST(LogEscape, WritesControlCharactersAsEscapesAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.1.1\nVersion mismatch", "1.1.1\\nVersion mismatch"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr\\rtab\\tesc\\x1b[2Jdel\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0080 \\u0085 \\u009b \\u009f"},
        // Line and paragraph separators, at which an editor starts a new line.
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a\\u2028b\\u2029c"},
        // Bidirectional controls, which reorder what follows them on the line.
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        // Not controls: the first letters past C1, other scripts, broken UTF-8, backslashes.
        {"\xc2\xa0 \xc2\xa9 Привет", "\xc2\xa0 \xc2\xa9 Привет"},
        // Their neighbours: the zero-width joiner, the ellipsis, the word joiner, the em dash.
        {"\xe2\x80\x8d \xe2\x80\xa6 \xe2\x81\xa0 \xe2\x80\x94",
         "\xe2\x80\x8d \xe2\x80\xa6 \xe2\x81\xa0 \xe2\x80\x94"},
        // A separator cut short stays as it is.
        {"cut \xe2\x80", "cut \xe2\x80"},
        {"lone \xc2", "lone \xc2"},
        {"\xff\xfe", "\xff\xfe"},
        {"C:\\path\\n", "C:\\path\\n"},
        {"", ""},
    };
    for (const auto& [text, logged] : cases) {
        SCOPED_TRACE(logged);
        EXPECT_EQ(logEscaped(text), logged);
    }
}
