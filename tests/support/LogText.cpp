/*
 * Takes log text apart: into lines, into counts of a phrase, and into the fields of lines that
 * match the logger's pattern.
 */
#include "support/LogText.h"

#include <regex>
#include <sstream>

namespace qel::test {

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Finds do not overlap: "aaa" holds "aa" once.
int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::optional<PatternLine> parsePatternLine(const std::string& line) {
    // Static, so the expression is compiled once. "[2024-01-02 03:04:05.678] [info] [:] ready"
    // gives the level "info" and the message "ready".
    static const std::regex pattern(
        R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\] \[(\w+)\] \[:\] (.*)$)");
    std::smatch parts;
    if (!std::regex_match(line, parts, pattern)) {
        return std::nullopt;
    }
    return PatternLine{parts[1], parts[2], parts[3]};
}

std::vector<std::string> patternMessages(const std::vector<std::string>& lines) {
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        if (const auto parsed = parsePatternLine(line)) {
            messages.push_back(parsed->message);
        }
    }
    return messages;
}

} // namespace qel::test
