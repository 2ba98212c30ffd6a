#include "support/LockHoldingProcess.h"

#include "platform/FileLock.h"

#include <system_error>

namespace qel::test {

LockHoldingProcess::LockHoldingProcess(const std::filesystem::path& lockFile)
    : m_child([lockFile](ForkedChild& self) {
        std::error_code error;
        const auto lock = platform::FileLock::tryTake(lockFile, error);
        self.report(lock ? 'L' : 'F');
        self.await();
        return 0;
    }) {}

bool LockHoldingProcess::tookTheLock() {
    if (!m_took) {
        m_took = m_child.receive() == 'L';
    }
    return *m_took;
}

} // namespace qel::test
