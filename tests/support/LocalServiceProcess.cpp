/*
 * Starts the service as a child process, learns its address and account from the ready file it
 * writes, and ends it with a signal. The constructor does the whole start and blocks until the
 * ready file appears, the process exits or the time is up, so started() is final once the object
 * exists. The address, email and password stay empty unless a ready file was read.
 */
#include "support/LocalServiceProcess.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

namespace qel::test {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr int kStopTimeoutMs = 15000;

// Reads "key=value" lines and takes the first one for the key. Only the first "=" after the key
// separates, so "password=a=b" gives "a=b"; an absent key gives an empty string.
std::string valueOf(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

} // namespace

LocalServiceProcess::LocalServiceProcess(const std::vector<std::string>& arguments,
                                         const std::filesystem::path& dataDir)
    : m_dataDir(dataDir.empty() ? m_dir.path() / "service" : dataDir)
    , m_readyFile(m_dir.path() / "ready")
    , m_outputFile(m_dir.path() / "output.log")
    , m_process(std::make_unique<QProcess>()) {
    QStringList args = {"--port",       "0",
                        "--data-dir",   QString::fromStdString(m_dataDir.string()),
                        "--ready-file", QString::fromStdString(m_readyFile.string())};
    for (const std::string& argument : arguments) {
        args << QString::fromStdString(argument);
    }
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(QString::fromStdString(m_outputFile.string()));
    m_process->start(QStringLiteral(DIDORARURUZ_LOCAL_SERVICE), args);
    // The ready file is polled only when the process came up, so a program that cannot be started
    // fails here without the long wait.
    m_started = m_process->waitForStarted() && waitUntilReady();
}

LocalServiceProcess::~LocalServiceProcess() {
    if (m_process->state() != QProcess::NotRunning) {
        stop(SIGTERM);
    }
}

int LocalServiceProcess::port() const {
    const std::size_t colon = m_baseUrl.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(m_baseUrl.substr(colon + 1));
}

std::string LocalServiceProcess::output() const {
    return readFile(m_outputFile);
}

int LocalServiceProcess::stop(int signal) {
    // A process that has already ended gets no signal; its recorded result is reported, so stop()
    // can be called again.
    if (m_process->state() == QProcess::NotRunning) {
        return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    }
    ::kill(static_cast<pid_t>(m_process->processId()), signal);
    if (!m_process->waitForFinished(kStopTimeoutMs)) {
        // The second wait collects the killed process. The answer is -1 whatever status it leaves,
        // so a hang is not mistaken for an exit.
        m_process->kill();
        m_process->waitForFinished();
        return -1;
    }
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

bool LocalServiceProcess::waitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // With an error code, a failed lookup counts as not ready yet instead of throwing.
        std::error_code missing;
        if (std::filesystem::exists(m_readyFile, missing)) {
            const std::string ready = readFile(m_readyFile);
            m_baseUrl = valueOf(ready, "base_url");
            m_email = valueOf(ready, "email");
            m_password = valueOf(ready, "password");
            // A ready file without a base_url counts as a failed start.
            return !m_baseUrl.empty();
        }
        // Also what lets QProcess notice an exit without an event loop.
        if (m_process->state() == QProcess::NotRunning || m_process->waitForFinished(20)) {
            return false;
        }
    }
    return false;
}

std::map<std::string, std::string> digestsByPath(const nlohmann::json& manifest) {
    std::map<std::string, std::string> digests;
    for (const nlohmann::json& file : manifest.at("files")) {
        // at() throws when an entry lacks either key; a path listed twice keeps its last digest.
        digests[file.at("path")] = file.at("sha256");
    }
    return digests;
}

} // namespace qel::test
