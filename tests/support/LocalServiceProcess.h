#pragma once

#include "support/TempDir.h"

#include <QProcess>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qel::test {

// The local stand-in service as a real child process on 127.0.0.1, started the way
// scripts/run.sh starts it (a free port, a ready file). Its output goes to a file, so a busy
// service never blocks on a full pipe. Stopped with SIGTERM when the object goes.
class LocalServiceProcess {
public:
    // The pack goes into dataDir when one is given (so a restart can reuse it), else into a
    // folder of the fixture's own.
    explicit LocalServiceProcess(const std::vector<std::string>& arguments = {},
                                 const std::filesystem::path& dataDir = {});
    ~LocalServiceProcess();
    LocalServiceProcess(const LocalServiceProcess&) = delete;
    LocalServiceProcess& operator=(const LocalServiceProcess&) = delete;

    // False when the service exited or wrote no ready file in time; output() tells why.
    bool started() const { return m_started; }
    const std::string& baseUrl() const { return m_baseUrl; }
    int port() const;
    const std::string& email() const { return m_email; }
    const std::string& password() const { return m_password; }
    const std::filesystem::path& dataDir() const { return m_dataDir; }
    const std::filesystem::path& readyFile() const { return m_readyFile; }

    // Everything the service printed so far.
    std::string output() const;
    // Sends the signal and waits for the exit: the exit code, or -1 for a crash or a hang.
    int stop(int signal);

private:
    bool waitUntilReady();

    TempDir m_dir;
    std::filesystem::path m_dataDir;
    std::filesystem::path m_readyFile;
    std::filesystem::path m_outputFile;
    std::unique_ptr<QProcess> m_process;
    bool m_started = false;
    std::string m_baseUrl;
    std::string m_email;
    std::string m_password;
};

// The sha256 of every file a pack manifest lists, by its path.
std::map<std::string, std::string> digestsByPath(const nlohmann::json& manifest);

} // namespace qel::test
