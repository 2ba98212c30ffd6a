#pragma once

#include <functional>
#include <optional>
#include <sys/types.h>

namespace qel::test {

// Runs the body in a forked copy of the test process and answers its exit code, or -1 when the
// child did not exit normally. Suits checks that change process-wide state for good (user id,
// resource limits). The child leaves through _exit, so no test framework state runs twice; the
// body reports through its answer, not through test assertions.
int runInChild(const std::function<int()>& body);

// A forked copy of the test process that runs its body beside the test, as another program on
// the same files would: it holds no descriptor of the test's but the socket through which the
// two exchange one-character messages. Killed, if it still runs, when the object goes.
class ForkedChild {
public:
    // Runs in the child, which exits with the answer.
    using Body = std::function<int(ForkedChild& self)>;

    explicit ForkedChild(const Body& body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // The test's side.
    void send(char message);
    // No value when nothing came in time or the child ended first.
    std::optional<char> receive(int timeoutMs = 10000);
    // Kills the child at once, as a crash would end it, and waits for it to go.
    void kill();
    // The exit code, -1 when the child did not exit normally.
    int wait();

    // The child's side: waits for the test's next message (0 when the test is gone).
    char await();
    void report(char message);

private:
    // One end of a socket pair in each process.
    bool exchange(char& message, bool sending);

    pid_t m_pid = -1;
    int m_socket = -1;
};

} // namespace qel::test
