/*
 * Replaces a file by filling a temporary beside it and renaming that over it. replace() first
 * follows links to the real destination, because the temporary must lie in that file's own folder:
 * rename() cannot cross file systems. The steps report by error text, where an empty one means
 * success, and the rename happens only if filling, syncing and closing all left it empty. After a
 * failure the temporary is unlinked.
 */
#include "platform/FileReplacer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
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
    std::string temporary;
    const int fd = createTemporary(destination.path, temporary);
    if (fd < 0) {
        return systemError("cannot create " + temporary);
    }
    std::string failure = fillTemporary(fd, temporary, content, destination.mode);
    // The descriptor is closed whatever happened before, but a close error is kept only when no
    // earlier step failed, so the first cause is reported.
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
