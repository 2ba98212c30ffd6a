/*
 * Writes log lines to standard output under one process-wide lock; request text is cleaned of
 * control bytes on its way to logLine, which prints what it is given.
 */
#include "RequestLog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace qel::localservice {
namespace {

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

// A decoded path may hold control bytes; they must not break or forge log lines.
std::string printable(const std::string& text) {
    std::string shown;
    for (const unsigned char c : text) {
        // Bytes from 0x80 up pass unchanged, so UTF-8 paths stay readable.
        shown.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    return shown;
}

} // namespace

void logLine(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard lock(outputMutex());
    std::printf("[%s] %s\n", stamp, text.c_str());
    // Output to a pipe or file is otherwise buffered, and lines would show up late.
    std::fflush(stdout);
}

void logRequest(const std::string& method, const std::string& path, int status) {
    logLine(printable(method) + " " + printable(path) + " " + std::to_string(status));
}

} // namespace qel::localservice
