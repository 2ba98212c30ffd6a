#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qel::test {

// The launcher's real executable as a child process, its standard output gathered as it
// comes. Killed when the object goes while it still runs.
class LauncherProcess {
public:
    // childSetup runs in the child just before the executable starts (signal dispositions).
    explicit LauncherProcess(const QProcessEnvironment& environment,
                             const std::function<void()>& childSetup = {});
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    bool started() const { return m_started; }
    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Waits until the output holds the text; false when the process ended or the time ran
    // out first.
    bool waitForOutput(const std::string& text, int timeoutMs = 20000);
    // Waits for the end; false when the time ran out.
    bool waitForExit(int timeoutMs = 20000);
    // Ended by returning 0 from main, not by a signal.
    bool exitedWithZero() const;

    const std::string& output();
    // The file of the "Log file: {}" line; empty before it shows.
    std::filesystem::path logFile();
    // The messages of that file, as they stand now.
    std::vector<std::string> logMessages();

private:
    void gather();

    QProcess m_process;
    bool m_started = false;
    std::string m_output;
};

} // namespace qel::test
