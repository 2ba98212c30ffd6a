#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace qel::platform {

// An exclusive lock on a file, held until the object goes. The kernel drops it when the process
// holding it dies, so a lock file left behind never blocks anyone; the descriptor is closed on
// exec, so no program the launcher starts keeps the lock.
class FileLock {
public:
    // Opens the file at path (created with mode 0600 when missing, a link there refused) and
    // locks it without waiting. No value when another holder has it (error is then
    // std::errc::operation_would_block) or when it cannot be opened or locked.
    static std::optional<FileLock> tryTake(const std::filesystem::path& path,
                                           std::error_code& error);
    static bool isBusy(const std::error_code& error) {
        return error == std::errc::operation_would_block;
    }

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd)
        : m_fd(fd) {}

    int m_fd = -1;
};

} // namespace qel::platform
