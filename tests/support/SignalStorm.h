#pragma once

#include <atomic>
#include <sys/types.h>
#include <thread>

namespace qel::test {

// Sends the signal to the process over and over, as fast as one thread can, from construction
// until the object goes or the process is gone, as a session manager's kill loop would. It
// aims through a pidfd, so that no signal reaches another process that gets the id later.
class SignalStorm {
public:
    SignalStorm(pid_t pid, int signal);
    ~SignalStorm();
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // False when the process could not be aimed at (it was gone already).
    bool aimed() const { return m_pidfd >= 0; }
    // How many signals reached the process (or its zombie) so far.
    long sent() const { return m_sent; }

private:
    int m_pidfd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
    std::thread m_thread;
};

} // namespace qel::test
