/*
 * Ties an exclusive flock to a descriptor that one move-only object owns, with -1 marking an
 * object that owns none.
 */
#include "platform/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace qel::platform {

std::optional<FileLock> FileLock::tryTake(const std::filesystem::path& path,
                                          std::error_code& error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    // Owns fd from here on, so the failed return below closes it too.
    FileLock lock(fd);
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // errno is read before the return destroys lock, whose close could overwrite it.
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return lock;
}

// The source keeps -1, so its destructor cannot close the descriptor moved here.
FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this test, a self-move would close the descriptor and drop its own lock.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// Closing the last descriptor of the open file releases the lock.
FileLock::~FileLock() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

} // namespace qel::platform
