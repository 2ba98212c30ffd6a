#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace qel::localservice {

// One byte budget shared by every transfer: take() waits until the bytes may go out, so all
// downloads together stay near the rate. A rate of 0 never waits.
class Throttle {
public:
    explicit Throttle(long bytesPerSecond);

    void take(std::size_t bytes);

private:
    const long m_bytesPerSecond;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_next = std::chrono::steady_clock::now();
};

} // namespace qel::localservice
