#include "support/ForkedChild.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qel::test {
namespace {

// True when every thread of this process but the calling one sleeps ("S" in its stat line).
bool otherThreadsSleep() {
    const std::string self = std::to_string(gettid());
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self) {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t afterName = line.rfind(')');
        if (afterName != std::string::npos && line.compare(afterName, 3, ") S") != 0) {
            return false;
        }
    }
    return true;
}

// Forks once the test's other threads (its servers' workers, which start right after the
// server) sleep: a thread caught inside the allocator would leave its lock held for good in
// the child, and the sanitizers' allocators take no care of that at a fork. Bounded: a thread
// that never sleeps only costs the wait.
pid_t forkQuietly() {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(2);
    int quietChecks = 0;
    while (quietChecks < 2 && steady_clock::now() < deadline) {
        quietChecks = otherThreadsSleep() ? quietChecks + 1 : 0;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return fork();
}

} // namespace

int runInChild(const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = forkQuietly();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", e.what());
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

namespace {

// The child's end of the socket, at a fixed place once every other descriptor is closed.
constexpr int kChildSocket = 3;
// Above any descriptor the copy is moved to.
constexpr int kFirstSpareDescriptor = 100;

int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ForkedChild::ForkedChild(const Body& body) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    m_pid = forkQuietly();
    if (m_pid == 0) {
        // Whatever the test holds open (its locks among them) stays the test's alone.
        const int spare = fcntl(ends[1], F_DUPFD, kFirstSpareDescriptor);
        dup2(spare, kChildSocket);
        close_range(kChildSocket + 1, ~0U, 0);
        m_socket = kChildSocket;
        int code = 1;
        try {
            code = body(*this);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", e.what());
        }
        std::fflush(stderr);
        _exit(code);
    }
    close(ends[1]);
    m_socket = ends[0];
}

ForkedChild::~ForkedChild() {
    kill();
    if (m_socket >= 0) {
        close(m_socket);
    }
}

bool ForkedChild::exchange(char& message, bool sending) {
    ssize_t moved = 0;
    do {
        moved = sending ? ::send(m_socket, &message, 1, MSG_NOSIGNAL)
                        : ::recv(m_socket, &message, 1, 0);
    } while (moved < 0 && errno == EINTR);
    return moved == 1;
}

void ForkedChild::send(char message) {
    exchange(message, true);
}

std::optional<char> ForkedChild::receive(int timeoutMs) {
    pollfd ready{m_socket, POLLIN, 0};
    int polled = 0;
    do {
        polled = poll(&ready, 1, timeoutMs);
    } while (polled < 0 && errno == EINTR);
    char message = 0;
    if (polled != 1 || !exchange(message, false)) {
        return std::nullopt;
    }
    return message;
}

void ForkedChild::kill() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
}

int ForkedChild::wait() {
    if (m_pid <= 0) {
        return -1;
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(m_pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    m_pid = -1;
    return waited > 0 ? exitCodeOf(status) : -1;
}

char ForkedChild::await() {
    char message = 0;
    return exchange(message, false) ? message : 0;
}

void ForkedChild::report(char message) {
    exchange(message, true);
}

} // namespace qel::test
