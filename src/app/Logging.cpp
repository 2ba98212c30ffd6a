#include "app/Logging.h"

#include <fcntl.h>
#include <memory>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qel::app {
namespace {

constexpr const char* kLoggerName = "qel";
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%s:%#] %v";
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

void clearOthersBits(int fd) {
    struct stat status = {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & kOthersBits)) {
        ::fchmod(fd, status.st_mode & 07777 & ~kOthersBits);
    }
}

// A log holds the player's e-mail address: it is the player's alone. The file is created so
// before the logging library opens it (at start and after each rotation), and one left readable
// by others by an earlier version loses those bits.
void createOwnersOnly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return; // the library's own open reports the failure
    }
    clearOthersBits(fd);
    ::close(fd);
}

// The logs of earlier days and the rotated copies, as earlier versions left them.
void makeEarlierLogsOwnersOnly(const std::filesystem::path& dir) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("qel_", 0) != 0 || it->path().extension() != ".log") {
            continue;
        }
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            clearOthersBits(fd);
            ::close(fd);
        }
    }
}

} // namespace

void Logging::setup(const std::filesystem::path& logFile) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{console};

    std::string fileError;
    makeEarlierLogsOwnersOnly(logFile.parent_path());
    spdlog::file_event_handlers events;
    events.before_open = [](const spdlog::filename_t& name) {
        createOwnersOnly(name);
    };
    try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            logFile.string(), kMaxFileBytes, kRotatedFiles, false, events);
        file->set_level(spdlog::level::debug);
        sinks.push_back(file);
    } catch (const std::exception& e) {
        fileError = e.what();
    }

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    spdlog::set_default_logger(logger);
    if (!fileError.empty()) {
        spdlog::error("File logging is off, cannot open {}: {}", logFile.string(), fileError);
    }
}

// Work still winding down, such as a download thread past the cancel wait, may log after this
// point. The default logger stays in place, since replacing it while another thread logs
// through it is a data race; with its level off it drops every later line.
void Logging::shutdown() {
    const auto logger = spdlog::default_logger();
    logger->set_level(spdlog::level::off);
    logger->flush();
}

} // namespace qel::app
