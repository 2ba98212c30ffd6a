#pragma once

#include <string>

namespace qel::localservice {

// One timestamped line on standard output, whole even when threads log at once.
void logLine(const std::string& text);

// "METHOD path status" for one request. Only the path is logged: no header, query or body, so
// no password or token reaches the log.
void logRequest(const std::string& method, const std::string& path, int status);

} // namespace qel::localservice
