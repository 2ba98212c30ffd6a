#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// One line written through the "qel" logger's pattern: "[time] [level] [:] message".
struct PatternLine {
    std::string time; // "YYYY-MM-DD HH:MM:SS.mmm"
    std::string level;
    std::string message;
};

std::vector<std::string> linesOf(const std::string& text);
// How often part stands in text, counting from the end of each find.
int occurrences(const std::string& text, const std::string& part);
// No value for a line in any other form (such as the logging library's initial format).
std::optional<PatternLine> parsePatternLine(const std::string& line);
// The messages of the pattern lines among the lines, in order.
std::vector<std::string> patternMessages(const std::vector<std::string>& lines);

} // namespace qel::test
