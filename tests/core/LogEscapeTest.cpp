#include "core/LogEscape.h"

#include <gtest/gtest.h>

using qel::core::logEscaped;

TEST(LogEscape, WritesControlCharactersAsEscapesAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.1.1\nVersion mismatch", "1.1.1\\nVersion mismatch"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr\\rtab\\tesc\\x1b[2Jdel\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
        // Not controls: the first letters past C1, other scripts, broken UTF-8, backslashes.
        {"\xc2\xa0 \xc2\xa9 Привет", "\xc2\xa0 \xc2\xa9 Привет"},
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
