#include "platform/FileReplacer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameAttempts = 100;

std::string systemError(const std::string& what, int error = errno) {
    return what + ": " + std::strerror(error);
}

struct Destination {
    fs::path path;
    std::optional<mode_t> mode; // of the file there now, if any
    std::string error;
};

// Follows links from the target to the file they lead to (which may not exist yet).
Destination findDestination(const fs::path& target) {
    Destination destination{target, std::nullopt, {}};
    // Hops 0 to 40 let forty links be followed and the file behind them be inspected; one link
    // more, or a loop of links, falls out to the ELOOP error below.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat info {};
        if (::lstat(destination.path.c_str(), &info) != 0) {
            // A missing file is a valid destination: its mode stays unset, so the new file keeps
            // the one it was created with.
            if (errno != ENOENT) {
                destination.error = systemError("cannot inspect " + destination.path.string());
            }
            return destination;
        }
        if (S_ISREG(info.st_mode)) {
            destination.mode = info.st_mode & 07777;
            return destination;
        }
        if (!S_ISLNK(info.st_mode)) {
            // A folder, device or pipe is never renamed over, whatever a link made of it.
            destination.error = "cannot replace " + destination.path.string() +
                                (S_ISDIR(info.st_mode) ? ": is a folder" : ": not a regular file");
            return destination;
        }
        std::error_code error;
        const fs::path next = fs::read_symlink(destination.path, error);
        if (error) {
            destination.error =
                "cannot read link " + destination.path.string() + ": " + error.message();
            return destination;
        }
        // A relative link counts from the folder that holds it: /a/link pointing to b/c leads to
        // /a/b/c.
        destination.path = next.is_absolute() ? next : destination.path.parent_path() / next;
    }
    destination.error = systemError("cannot follow links from " + target.string(), ELOOP);
    return destination;
}

bool isDecimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process that made a temporary named "<prefix><pid>-<n>", or 0 when the name is not one
// of ours.
pid_t temporaryOwner(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return 0;
    }
    name.remove_prefix(prefix.size());
    constexpr std::size_t kMaxPidDigits = 9;
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash > kMaxPidDigits ||
        !isDecimal(name.substr(0, dash)) || !isDecimal(name.substr(dash + 1))) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

bool processIsGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A save killed mid-write leaves its temporary behind; the next save clears those whose process
// has ended. Files of a live process (this one included) and of other programs stay.
void removeStaleTemporaries(const fs::path& destination) {
    const std::string prefix = destination.filename().string() + ".tmp-";
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const pid_t owner = temporaryOwner(it->path().filename().native(), prefix);
        std::error_code typeError;
        if (owner > 0 && owner != ::getpid() &&
            it->symlink_status(typeError).type() == fs::file_type::regular &&
            processIsGone(owner)) {
            ::unlink(it->path().c_str());
        }
    }
}

// A new name beside the destination, created exclusively; a new file gets the mode that the
// process's umask gives any file it creates.
int createTemporary(const fs::path& destination, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        // The counter separates calls within this process. A file left by an earlier process with
        // the same id shows up as EEXIST, and the next number is tried.
        name = destination.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write() may take fewer bytes than it was given, so the loop goes on from where it
        // stopped.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string fillTemporary(int fd, const std::string& name, const std::string& content,
                          std::optional<mode_t> mode) {
    // The mode is set before the content goes in, and fchmod() ignores the umask that shaped the
    // mode at creation.
    if (mode && ::fchmod(fd, *mode) != 0) {
        return systemError("cannot set the mode of " + name);
    }
    if (!writeAll(fd, content)) {
        return systemError("cannot write " + name);
    }
    if (::fsync(fd) != 0) {
        return systemError("cannot sync " + name);
    }
    return {};
}

} // namespace

std::string FileReplacer::replace(const fs::path& target, const std::string& content) {
    const Destination destination = findDestination(target);
    if (!destination.error.empty()) {
        return destination.error;
    }
    removeStaleTemporaries(destination.path);
    std::string temporary;
    const int fd = createTemporary(destination.path, temporary);
    if (fd < 0) {
        return systemError("cannot create " + temporary);
    }
    std::string failure = fillTemporary(fd, temporary, content, destination.mode);
    if (::close(fd) != 0 && failure.empty()) {
        failure = systemError("cannot close " + temporary);
    }
    if (failure.empty() && std::rename(temporary.c_str(), destination.path.c_str()) != 0) {
        failure = systemError("cannot replace " + destination.path.string());
    }
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
    }
    return failure;
}

} // namespace qel::platform
