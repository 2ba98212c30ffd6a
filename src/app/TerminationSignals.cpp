#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace qel::app {
namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// Touched by the handler, which may do nothing but async-signal-safe calls.
std::atomic<bool> g_received{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int g_readFd = -1;
int g_writeFd = -1;

void onSignal(int) {
    const int savedErrno = errno;
    // The run is ending from here on; a further signal must not end it before its shutdown.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : kSignals) {
        ::sigaction(signal, &ignore, nullptr);
    }
    g_received = true;
    const char byte = 1;
    // Non-blocking: when the pipe is full a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t ignored = ::write(g_writeFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

void TerminationSignals::install() {
    int fds[2];
    if (g_readFd >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return; // without a pipe the signals keep their default action
    }
    g_readFd = fds[0];
    g_writeFd = fds[1];

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    // Calls blocked in a request or a keyring call go on rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        struct sigaction previous = {};
        ::sigaction(signal, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) {
            ::sigaction(signal, &action, nullptr);
        }
    }
}

bool TerminationSignals::received() {
    return g_received;
}

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent) {
    if (g_readFd < 0) {
        return;
    }
    m_notifier = new QSocketNotifier(g_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::onSignalled);
}

// Ends every running event loop, a modal box's too, so a box of the start-up checks closes.
void TerminationSignals::onSignalled() {
    char bytes[16];
    while (::read(g_readFd, bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::exit(0);
}

} // namespace qel::app
