#include "support/LauncherProcess.h"
#include "support/LogText.h"
#include "support/SignalStorm.h"
#include "support/TempDir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>

using qel::test::LauncherProcess;
using qel::test::linesOf;
using qel::test::patternMessages;
using qel::test::readFile;
using qel::test::SignalStorm;
using qel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The initial values describe a run that did not finish in time: they fail the callers' checks for
// a normal exit and code 0.
struct LauncherRun {
    int exitCode = -1;
    bool exitedNormally = false;
    std::vector<std::string> stdoutLines;
};

// compare limits the length to what the text has, so a text shorter than the prefix gives false
// rather than an error.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool anyMentions(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Offscreen, with HOME and XDG_DATA_HOME of the test's choosing. Every request fails at once,
// so the launcher waits on its connection screen.
QProcessEnvironment launcherEnvironment(const fs::path& home, const fs::path& dataHome) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(dataHome.string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    for (const char* proxy : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"}) {
        environment.insert(proxy, "http://127.0.0.1:1");
    }
    environment.remove("NO_PROXY");
    environment.remove("no_proxy");
    return environment;
}

// Runs the launcher until the preloaded clicker presses the connection screen's close button,
// as a player would.
LauncherRun runLauncher(const fs::path& home, const fs::path& dataHome,
                        const fs::path& executable = DIDORARURUZ_EXECUTABLE) {
    QProcessEnvironment environment = launcherEnvironment(home, dataHome);
    environment.insert("LD_PRELOAD", DIDORARURUZ_BUTTON_CLICKER);
    environment.insert("DIDORARURUZ_TEST_CLICK", "Закрыть лаунчер");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(executable.string()), {});
    LauncherRun run;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitedNormally = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.stdoutLines = linesOf(process.readAllStandardOutput().toStdString());
    return run;
}

// The path of the "Log file: {}" line; empty when there is none.
fs::path logFileNamedIn(const std::vector<std::string>& messages) {
    const std::string prefix = "Log file: ";
    const auto line = std::find_if(messages.begin(), messages.end(),
                                   [&](const std::string& m) { return startsWith(m, prefix); });
    return line == messages.end() ? fs::path() : fs::path(line->substr(prefix.size()));
}

std::string notFound(const fs::path& path) {
    return "Config file not found at " + path.string() + ", using defaults";
}

struct StartupCase {
    const char* name;
    // No value means that no file is written there.
    std::optional<std::string> userConfig; // config.json written into the data directory
    // config.json beside a copy of the executable, which then runs instead of the built one
    std::optional<std::string> besideExecutable;
    // The messages that follow "Log file: {}", each matched as a prefix.
    std::function<std::vector<std::string>(const fs::path& executableDir,
                                           const fs::path& userConfig)>
        configLines;
};

} // namespace

TEST(Startup, LogsStartConfigurationAndShutdownAndExitsWithZero) {
    ASSERT_FALSE(fs::exists(fs::path(DIDORARURUZ_EXECUTABLE).parent_path() / "config.json"))
        << "a config.json beside the executable would be loaded first";
    const std::vector<StartupCase> cases = {
        {"no configuration file", std::nullopt, std::nullopt,
         [](const fs::path& executableDir, const fs::path& userConfig) {
             return std::vector<std::string>{notFound(executableDir / "config.json"),
                                             notFound(userConfig),
                                             "Config loaded from embedded resource"};
         }},
        {"configuration file in the data directory",
         R"({"settings": {"max_concurrent_downloads": 2}})", std::nullopt,
         [](const fs::path& executableDir, const fs::path& userConfig) {
             return std::vector<std::string>{notFound(executableDir / "config.json"),
                                             "Config loaded from " + userConfig.string()};
         }},
        {"broken configuration file in the data directory", "{\"settings\": ", std::nullopt,
         [](const fs::path& executableDir, const fs::path&) {
             return std::vector<std::string>{
                 notFound(executableDir / "config.json"),
                 "Failed to parse config: [json.exception.parse_error.101] ",
                 "Config loaded from embedded resource"};
         }},
        {"configuration file beside the executable comes first", "{}", "{}",
         [](const fs::path& executableDir, const fs::path&) {
             return std::vector<std::string>{"Config loaded from " +
                                             (executableDir / "config.json").string()};
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const TempDir dir;
        fs::path executable = DIDORARURUZ_EXECUTABLE;
        if (testCase.besideExecutable) {
            executable = dir.path() / "bin" / "didoraruruz";
            dir.write("bin/config.json", *testCase.besideExecutable);
            fs::copy_file(DIDORARURUZ_EXECUTABLE, executable);
        }
        const fs::path dataDir = dir.path() / "data" / "didoraruruz";
        const fs::path userConfig = dataDir / "config.json";
        if (testCase.userConfig) {
            dir.write("data/didoraruruz/config.json", *testCase.userConfig);
        }

        const LauncherRun run = runLauncher(dir.path() / "home", dir.path() / "data", executable);

        EXPECT_TRUE(run.exitedNormally);
        EXPECT_EQ(run.exitCode, 0);
        // The directory layout logs before logging is set up: console only, default format.
        const std::string dataDirLine = "] Data directory: " + dataDir.string();
        EXPECT_TRUE(std::any_of(run.stdoutLines.begin(), run.stdoutLines.end(),
                                [&](const std::string& line) {
                                    return line.size() > dataDirLine.size() &&
                                           line.compare(line.size() - dataDirLine.size(),
                                                        dataDirLine.size(), dataDirLine) == 0 &&
                                           line.find("[:]") == std::string::npos;
                                }));
        const auto consoleMessages = patternMessages(run.stdoutLines);
        const fs::path logFile = logFileNamedIn(consoleMessages);
        ASSERT_FALSE(logFile.empty());
        EXPECT_EQ(logFile.parent_path(), dataDir / "logs");
        EXPECT_TRUE(std::regex_match(logFile.filename().string(),
                                     std::regex(R"(qel_\d{4}-\d{2}-\d{2}\.log)")));

        // It names the player's e-mail address on a failed sign-in.
        EXPECT_EQ(fs::status(logFile).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write);
        const auto fileLines = linesOf(readFile(logFile));
        EXPECT_FALSE(anyMentions(fileLines, "Data directory"));
        std::vector<std::string> head = {"DidOraruruz starting", "Log file: " + logFile.string()};
        const fs::path executableDir = fs::canonical(executable).parent_path();
        for (const auto& line : testCase.configLines(executableDir, userConfig)) {
            head.push_back(line);
        }
        const auto messages = patternMessages(fileLines);
        EXPECT_EQ(fileLines.size(), messages.size());
        ASSERT_GT(messages.size(), head.size()) << readFile(logFile);
        for (std::size_t i = 0; i < head.size(); ++i) {
            EXPECT_TRUE(startsWith(messages[i], head[i])) << messages[i];
        }
        EXPECT_FALSE(anyMentions(messages, "No config.json found"));
        EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
        // Info and above reach the console as well.
        EXPECT_EQ(consoleMessages.front(), messages.front());
        EXPECT_EQ(consoleMessages.back(), messages.back());
    }
}

TEST(Startup, WithoutAWritableDataDirectoryLogsToTheConsoleOnly) {
    const TempDir dir;
    // Using a regular file as XDG_DATA_HOME makes it impossible to create directories below it.
    const fs::path blocker = dir.write("blocker", "a file where the data should go");

    const LauncherRun run = runLauncher(dir.path() / "home", blocker);

    EXPECT_TRUE(run.exitedNormally);
    EXPECT_EQ(run.exitCode, 0);
    const auto& lines = run.stdoutLines;
    // Counted in the raw lines because directory creation is logged before the pattern is set. The
    // number has to follow the directories the launcher tries to create.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Failed to create directory ") !=
                                       std::string::npos;
                            }),
              5);
    const auto messages = patternMessages(lines);
    ASSERT_GE(messages.size(), 3u);
    // The warning comes from the logging set-up itself and therefore precedes the start message.
    EXPECT_NE(messages[0].find("File logging is off"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], "DidOraruruz starting");
    // The intended location is still announced although no file is written there.
    EXPECT_TRUE(
        startsWith(messages[2], "Log file: " + (blocker / "didoraruruz" / "logs").string()));
    EXPECT_TRUE(anyMentions(messages, "Config loaded from embedded resource"));
    EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
}

// A desktop session logging out, Ctrl+C in a terminal or a closed terminal end the run as a
// close does: exit code 0 and a log file that ends with the shutdown line.
TEST(Startup, TerminationSignalsEndTheRunNormally) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const TempDir dir;
        QProcess process;
        process.setProcessEnvironment(
            launcherEnvironment(dir.path() / "home", dir.path() / "data"));
        process.start(DIDORARURUZ_EXECUTABLE, {});
        ASSERT_TRUE(process.waitForStarted());
        std::string console;
        while (console.find("Health check failed") == std::string::npos &&
               process.waitForReadyRead(20000)) {
            console += process.readAllStandardOutput().toStdString();
        }
        ASSERT_NE(console.find("Health check failed"), std::string::npos) << console;

        ::kill(static_cast<pid_t>(process.processId()), signal);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        const fs::path logFile = logFileNamedIn(patternMessages(linesOf(console)));
        ASSERT_FALSE(logFile.empty()) << console;
        const auto messages = patternMessages(linesOf(readFile(logFile)));
        ASSERT_FALSE(messages.empty()) << logFile;
        EXPECT_EQ(messages.front(), "DidOraruruz starting");
        EXPECT_TRUE(anyMentions(messages, "Health check failed"));
        EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
    }
}

// A session manager may send SIGTERM in a tight loop until the launcher is gone. The first one
// ends the run; none of the others may cut its shutdown short.
TEST(Startup, ASignalStormOnTheConnectionScreenEndsTheRunOnceWithACompleteLog) {
    constexpr int kRuns = 4;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const TempDir dir;
        LauncherProcess launcher(launcherEnvironment(dir.path() / "home", dir.path() / "data"));
        ASSERT_TRUE(launcher.started());
        ASSERT_TRUE(launcher.waitForOutput("Health check failed")) << launcher.output();
        {
            const SignalStorm storm(launcher.pid(), SIGTERM);
            ASSERT_TRUE(storm.aimed());
            ASSERT_TRUE(launcher.waitForExit());
            EXPECT_GT(storm.sent(), 1);
        }
        EXPECT_TRUE(launcher.exitedWithZero());
        const auto messages = launcher.logMessages();
        ASSERT_FALSE(messages.empty()) << launcher.output();
        EXPECT_EQ(messages.front(), "DidOraruruz starting");
        EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
    }
}

// Started with nohup, the launcher must outlive the hang-up that nohup is there for; the other
// signals still end it.
TEST(Startup, ASignalIgnoredAtStartStaysIgnored) {
    const TempDir dir;
    LauncherProcess launcher(launcherEnvironment(dir.path() / "home", dir.path() / "data"),
                             [] { std::signal(SIGTERM, SIG_IGN); });
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.waitForOutput("Health check failed")) << launcher.output();

    ::kill(launcher.pid(), SIGTERM);

    // The connection screen's next try comes 5 seconds later; a signal taken would have ended
    // the idle event loop long before.
    EXPECT_TRUE(launcher.waitForOutput("Retrying server connection...")) << launcher.output();
    EXPECT_TRUE(launcher.running());
    ::kill(launcher.pid(), SIGINT);
    ASSERT_TRUE(launcher.waitForExit());
    EXPECT_TRUE(launcher.exitedWithZero());
    const auto messages = launcher.logMessages();
    ASSERT_FALSE(messages.empty()) << launcher.output();
    EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
}

// A signal while the application object is still being built, before the data folder, the
// log and the configuration exist: the start-up still runs to its log and ends the run, without
// starting the controller's checks.
TEST(Startup, ASignalWhileTheLauncherStartsEndsTheRunWithACompleteLog) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const TempDir dir;
        QProcessEnvironment environment =
            launcherEnvironment(dir.path() / "home", dir.path() / "data");
        environment.insert("LD_PRELOAD", DIDORARURUZ_START_SIGNAL);
        environment.insert("DIDORARURUZ_TEST_START_SIGNAL", QString::number(signal));
        LauncherProcess launcher(environment);
        ASSERT_TRUE(launcher.started());

        ASSERT_TRUE(launcher.waitForExit());

        EXPECT_TRUE(launcher.exitedWithZero());
        const auto messages = launcher.logMessages();
        ASSERT_FALSE(messages.empty()) << launcher.output();
        EXPECT_EQ(messages.front(), "DidOraruruz starting");
        EXPECT_TRUE(anyMentions(messages, "Config loaded from embedded resource"));
        EXPECT_FALSE(anyMentions(messages, "App initializing"));
        EXPECT_EQ(messages.back(), "DidOraruruz shutting down (exit code 0)");
    }
}
