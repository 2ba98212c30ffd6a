#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

// A small tmpfs over a folder for the test's duration: a real full disk. Mounting needs the
// right to mount (CI runs as root); a test skips itself when mounted() is false.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    // Why the mount failed, for the skip message.
    const std::string& failure() const { return m_failure; }

private:
    std::filesystem::path m_at;
    bool m_mounted = false;
    std::string m_failure;
};

} // namespace qel::test
