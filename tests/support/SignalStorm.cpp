/*
 * Runs a thread that sends one signal to a process again and again through a pidfd, counting the
 * sends that succeed; without a pidfd no thread starts.
 */
#include "support/SignalStorm.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace qel::test {
namespace {

// Through syscall(): the C library's header of these lacks C linkage for C++.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

} // namespace

SignalStorm::SignalStorm(pid_t pid, int signal)
    : m_pidfd(pidfdOpen(pid)) {
    if (m_pidfd < 0) {
        return;
    }
    m_thread = std::thread([this, signal] {
        while (!m_stop) {
            if (pidfdSendSignal(m_pidfd, signal) != 0) {
                if (errno == ESRCH) {
                    return; // reaped
                }
                continue;
            }
            ++m_sent;
        }
    });
}

SignalStorm::~SignalStorm() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Closed after the join, because the loop uses the descriptor until it has ended.
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
    }
}

} // namespace qel::test
