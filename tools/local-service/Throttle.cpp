/*
 * Paces callers by booking each a start time on one shared timeline, then sleeping outside the
 * lock.
 */
#include "Throttle.h"

#include <algorithm>
#include <thread>

namespace qel::localservice {

Throttle::Throttle(long bytesPerSecond)
    : m_bytesPerSecond(bytesPerSecond) {}

void Throttle::take(std::size_t bytes) {
    if (m_bytesPerSecond <= 0) {
        return;
    }
    using namespace std::chrono;
    steady_clock::time_point sendAt;
    {
        std::lock_guard lock(m_mutex);
        // At 1000 bytes per second, two 500-byte calls start at 0 and 0.5 s; idle time earns no
        // credit.
        sendAt = std::max(m_next, steady_clock::now());
        m_next = sendAt + duration_cast<steady_clock::duration>(
                              duration<double>(double(bytes) / double(m_bytesPerSecond)));
    }
    std::this_thread::sleep_until(sendAt);
}

} // namespace qel::localservice
