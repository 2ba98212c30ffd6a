#include "support/LauncherProcess.h"

#include "support/LogText.h"
#include "support/TempDir.h"

#include <QDeadlineTimer>
#include <QStringList>

namespace qel::test {

LauncherProcess::LauncherProcess(const QProcessEnvironment& environment,
                                 const std::function<void()>& childSetup) {
    m_process.setProcessEnvironment(environment);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    if (childSetup) {
        m_process.setChildProcessModifier(childSetup);
    }
    m_process.start(DIDORARURUZ_EXECUTABLE, QStringList());
    m_started = m_process.waitForStarted();
}

LauncherProcess::~LauncherProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void LauncherProcess::gather() {
    m_output += m_process.readAllStandardOutput().toStdString();
}

bool LauncherProcess::waitForOutput(const std::string& text, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    gather();
    while (m_output.find(text) == std::string::npos) {
        if (m_process.state() != QProcess::Running ||
            !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            gather();
            return m_output.find(text) != std::string::npos;
        }
        gather();
    }
    return true;
}

bool LauncherProcess::waitForExit(int timeoutMs) {
    const bool ended =
        m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    gather();
    return ended;
}

bool LauncherProcess::exitedWithZero() const {
    return m_process.state() == QProcess::NotRunning &&
           m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

const std::string& LauncherProcess::output() {
    gather();
    return m_output;
}

std::filesystem::path LauncherProcess::logFile() {
    const std::string prefix = "Log file: ";
    for (const std::string& message : patternMessages(linesOf(output()))) {
        if (message.compare(0, prefix.size(), prefix) == 0) {
            return message.substr(prefix.size());
        }
    }
    return {};
}

std::vector<std::string> LauncherProcess::logMessages() {
    const std::filesystem::path file = logFile();
    return file.empty() ? std::vector<std::string>() : patternMessages(linesOf(readFile(file)));
}

} // namespace qel::test
