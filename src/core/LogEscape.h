#pragma once

#include <string>
#include <string_view>

namespace qel::core {

// Text from the service, a pack or the game as it may stand in a log line: control characters
// (C0, DEL and C1), the line and paragraph separators U+2028 and U+2029 and the bidirectional
// controls are written as escapes ("\n", "\x1b", "\u0085", "\u202e"), so no such text can
// start a line of its own in a terminal or an editor, reorder the rest of the line, or drive a
// terminal that shows the log. Everything else stays as it is.
std::string logEscaped(std::string_view text);

} // namespace qel::core
