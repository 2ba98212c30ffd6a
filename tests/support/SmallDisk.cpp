/*
 * Mounts a tmpfs of limited size over a folder, creating the folder first, and takes it off again
 * in the destructor if the mount succeeded.
 */
#include "support/SmallDisk.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace qel::test {

SmallDisk::SmallDisk(const std::filesystem::path& at, const std::string& size)
    : m_at(at) {
    std::filesystem::create_directories(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        ("size=" + size + ",mode=0700").c_str()) == 0;
    if (!m_mounted) {
        m_failure = std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH lets the unmount go through even while something there is still open.
    if (m_mounted) {
        ::umount2(m_at.c_str(), MNT_DETACH);
    }
}

} // namespace qel::test
