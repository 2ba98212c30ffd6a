#pragma once

#include <string>
#include <string_view>

namespace qel::core {

// Text from the service, a pack or the game as it may stand in a log line: control characters
// (C0, DEL and C1) are written as escapes ("\n", "\x1b", "\u0085"), so no such text can start a
// line of its own or drive a terminal that shows the log. Everything else stays as it is.
std::string logEscaped(std::string_view text);

} // namespace qel::core
