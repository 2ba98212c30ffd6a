#pragma once

#include "support/ForkedChild.h"

#include <filesystem>
#include <optional>

namespace qel::test {

// Another process on the same data folder, as a second launcher would be: it tries to take the
// lock at the path once and holds what it got until it is killed.
class LockHoldingProcess {
public:
    explicit LockHoldingProcess(const std::filesystem::path& lockFile);

    // False as well when it did not say in time.
    bool tookTheLock();
    // It dies holding the lock, as a crashed launcher would; the lock file stays behind.
    void kill() { m_child.kill(); }

private:
    ForkedChild m_child;
    std::optional<bool> m_took;
};

} // namespace qel::test
