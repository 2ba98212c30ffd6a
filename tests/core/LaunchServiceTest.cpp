/*
 * Runs small shell scripts through a real `LaunchService` and compares the signals it emits and
 * the lines it logs with what each script printed or how it ended. The fixture writes the script,
 * builds the launch parameters around it, and holds the service, its log and two signal spies for
 * one test. Control starts with `launch`; output and the end of the process arrive later, while
 * the test runs the Qt event loop inside `wait` or `qWaitFor`. Checks on late results therefore
 * have to follow such a wait. Scripts that must stay alive end in `exec sleep 30` and are stopped
 * by `kill` or by destroying the service.
 */
#include "core/LaunchService.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using namespace qel;
using core::LaunchParams;
using core::LaunchService;
namespace fs = std::filesystem;

namespace {

// An upper bound for one wait, not a delay: `wait` and `qWaitFor` return as soon as the signal or
// condition comes, so a passing test doesn't spend these five seconds.
constexpr int kWaitMs = 5000;

// Gives each test a fresh folder, log, service and spies. Member order matters: the spies'
// initialisers take the address of `m_service`, so they must be declared after it, and `m_log`
// comes before the service so that it still exists while the service is destroyed.
class LaunchServiceTest : public ::testing::Test {
protected:
    // A shell script in place of the Java executable.
    LaunchParams gameScript(const std::string& body) {
        // The script has the same path on each call, so a second call in one test replaces the
        // first script. Do that once the earlier game has ended, as the relaunch test does.
        const fs::path script = m_dir.write("java", "#!/bin/sh\n" + body + "\n");
        // Without the execute bit the process would fail to start, which is the "not executable"
        // case further down.
        fs::permissions(script, fs::perms::owner_all);
        LaunchParams params;
        params.javaPath = script;
        params.gameDir = m_dir.path();
        params.launchConfig.mainClass = "net.example.Main";
        return params;
    }

    // Matches the level exactly, not "this level or worse", and keeps the order of the log.
    std::vector<std::string> linesAt(spdlog::level::level_enum level) const {
        std::vector<std::string> found;
        for (const auto& line : m_log.lines()) {
            if (line.level == level) {
                found.push_back(line.message);
            }
        }
        return found;
    }

    // Gives the position of the first match, or the number of messages if there is none. A missing
    // message on the left of `EXPECT_LT` therefore fails the check, because no index can be larger
    // than that number.
    std::ptrdiff_t indexOf(const std::string& message) const {
        const auto all = m_log.messages();
        return std::find(all.begin(), all.end(), message) - all.begin();
    }

    test::TempDir m_dir;
    test::LogCapture m_log;
    LaunchService m_service;
    // Both spies count over the whole test, across several launches, unless a test clears them.
    QSignalSpy m_started{&m_service, &LaunchService::processStarted};
    QSignalSpy m_finished{&m_service, &LaunchService::processFinished};
};

} // namespace

// The script covers four shapes of standard output: a plain line, one with spaces at both ends, an
// empty one, and one written in two parts 0.2 seconds apart. The parts must come out joined as
// "half done", so a line is relayed at its line feed and not at each read.
TEST_F(LaunchServiceTest, RelaysBothStreamsAndReportsTheExitCode) {
    const auto params = gameScript("printf 'out one\\n  padded  \\n\\n'\n"
                                   "printf 'err one\\n' >&2\n"
                                   "printf 'half'; sleep 0.2; printf ' done\\n'\n"
                                   "exit 3");

    ASSERT_TRUE(m_service.launch(params));
    // Checked before the event loop runs again, so `processStarted` must have been emitted by the
    // time `launch` returns.
    EXPECT_EQ(m_started.count(), 1);
    ASSERT_TRUE(m_finished.wait(kWaitMs));

    auto infos = linesAt(spdlog::level::info);
    // Eight lines: three about the launch, four from standard output including the empty one, and
    // the exit line. Standard error goes to the warning level and is checked apart, since the
    // order between the two streams isn't fixed.
    ASSERT_EQ(infos.size(), 8u);
    // The process id differs on each run, so this line is tested by its start and then removed to
    // let the rest be compared whole.
    EXPECT_TRUE(infos[2].starts_with("Minecraft process started (PID: ")) << infos[2];
    infos.erase(infos.begin() + 2);
    EXPECT_EQ(infos, (std::vector<std::string>{
                         "Launching Java: " + params.javaPath.string(),
                         "Working dir: " + m_dir.path().string(), "[MC] out one", "[MC] padded",
                         "[MC] ", "[MC] half done", "Minecraft process exited with code 3"}));
    EXPECT_EQ(linesAt(spdlog::level::warn), std::vector<std::string>{"[MC:err] err one"});
    // The second argument is the error text, which stays empty when the process exits by itself,
    // even with a code other than zero.
    EXPECT_EQ(m_finished.first(), (QList<QVariant>{3, QString()}));
}

TEST_F(LaunchServiceTest, EndFlushRelaysLastLinesWithoutLineFeed) {
    QSignalSpy output(&m_service, &LaunchService::processOutput);
    // Both streams end without a line feed, so "last  " and "tail" are still unfinished lines when
    // the script exits. The end of the process has to push them out.
    ASSERT_TRUE(m_service.launch(gameScript("printf 'first\\nlast  '\nprintf 'tail' >&2")));
    ASSERT_TRUE(m_finished.wait(kWaitMs));

    EXPECT_TRUE(m_log.has(spdlog::level::info, "[MC] last"));
    EXPECT_TRUE(m_log.has(spdlog::level::warn, "[MC:err] tail"));
    // The flush must come before the exit line, or the game's last words would appear in the log
    // after its end.
    EXPECT_LT(indexOf("[MC] last"), indexOf("Minecraft process exited with code 0"));
    // Three signals: "first" by its line feed, then "last" and "tail" by the flush, one for each
    // stream.
    EXPECT_EQ(output.count(), 3);
    EXPECT_EQ(m_finished.first(), (QList<QVariant>{0, QString()}));
}

TEST_F(LaunchServiceTest, KillEndsTheGameAsACrash) {
    // `exec` replaces the shell with `sleep`, so the kill hits the sleeping process itself. A
    // child of the shell would outlive it and could keep the output pipes open.
    ASSERT_TRUE(m_service.launch(gameScript("echo ready\nexec sleep 30")));
    // Seeing "ready" proves that the script is running and its output is being read before the
    // kill.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_log.has("[MC] ready"); }, kWaitMs));

    m_service.kill();
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Killing Minecraft process"));
    ASSERT_TRUE(m_finished.wait(kWaitMs));

    EXPECT_TRUE(m_log.has(spdlog::level::err, "Process error: Crashed"));
    EXPECT_TRUE(m_log.has(spdlog::level::err, "Minecraft process crashed"));
    EXPECT_LT(indexOf("Process error: Crashed"), indexOf("Minecraft process crashed"));
    // Just the error text is tested here; the exit code of a killed process is left open.
    EXPECT_EQ(m_finished.first().at(1).toString(), "Process crashed");
    EXPECT_FALSE(m_service.isRunning());
}

// Covers both idle states: before the first launch and after a game has ended. The log is cleared
// between them, so the emptiness check speaks for the second kill, and the finish count of one
// shows that it didn't report the end again.
TEST_F(LaunchServiceTest, KillWithoutARunningGameDoesNothing) {
    m_service.kill();
    ASSERT_TRUE(m_service.launch(gameScript("exit 0")));
    ASSERT_TRUE(m_finished.wait(kWaitMs));
    m_log.clear();

    m_service.kill();

    EXPECT_TRUE(m_log.messages().empty());
    EXPECT_EQ(m_finished.count(), 1);
}

TEST_F(LaunchServiceTest, RefusesASecondLaunchWhileTheGameRuns) {
    const auto params = gameScript("exec sleep 30");
    ASSERT_TRUE(m_service.launch(params));
    m_log.clear();

    // The refusal has to come before any launch line is written, because the warning must be the
    // sole message. The first game goes on running, and no second start is signalled.
    EXPECT_FALSE(m_service.launch(params));

    EXPECT_EQ(m_log.messages(), std::vector<std::string>{"Process already running"});
    EXPECT_TRUE(m_log.has(spdlog::level::warn, "Process already running"));
    EXPECT_TRUE(m_service.isRunning());
    EXPECT_EQ(m_started.count(), 1);
}

// The first game exits with 1 and the second with 0, so a result carried over from the first run
// would show in the second signal.
TEST_F(LaunchServiceTest, LaunchesAgainAfterTheGameEnded) {
    ASSERT_TRUE(m_service.launch(gameScript("exit 1")));
    ASSERT_TRUE(m_finished.wait(kWaitMs));

    ASSERT_TRUE(m_service.launch(gameScript("echo second")));
    ASSERT_TRUE(m_finished.wait(kWaitMs));

    EXPECT_EQ(m_started.count(), 2);
    ASSERT_EQ(m_finished.count(), 2);
    EXPECT_EQ(m_finished.at(1), (QList<QVariant>{0, QString()}));
    EXPECT_EQ(m_log.count("[MC] second"), 1);
}

TEST_F(LaunchServiceTest, ReportsAJavaThatCannotStart) {
    struct StartFailure {
        const char* name;
        // A function rather than a path, so that the file of a case is made when its turn comes
        // and can use the fixture's folder.
        std::function<fs::path()> javaPath;
    };
    const std::vector<StartFailure> cases{
        {"missing",
         [&] {
             return m_dir.path() / "no-java";
         }},
        {"not executable",
         [&] {
             return m_dir.write("plain-file", "#!/bin/sh\nexit 0\n");
         }},
    };
    for (const auto& c : cases) {
        m_log.clear();
        LaunchParams params = gameScript("exit 0");
        params.javaPath = c.javaPath();

        EXPECT_FALSE(m_service.launch(params)) << c.name;
        // Gives the event loop time to deliver a late signal or log line; without it the zero
        // counts below would prove little.
        QTest::qWait(100);

        const auto messages = m_log.messages();
        // Four lines describe the attempt and two report the failure. Both error lines are needed:
        // one names the process error, the other says that the launch failed.
        ASSERT_EQ(messages.size(), 6u) << c.name;
        EXPECT_EQ(messages[0], "Classpath (0 entries): ");
        EXPECT_EQ(messages[1], "Launching Java: " + params.javaPath.string());
        EXPECT_EQ(messages[2], "Working dir: " + m_dir.path().string());
        // The test sets no memory size, so these two values are what the launch parameters give by
        // themselves.
        EXPECT_TRUE(messages[3].starts_with("Args: -Xms512m -Xmx4096m ")) << messages[3];
        EXPECT_EQ(messages[4], "Process error: FailedToStart");
        EXPECT_EQ(messages[5], "Failed to start Java process");
        EXPECT_TRUE(m_log.has(spdlog::level::err, "Process error: FailedToStart")) << c.name;
        EXPECT_TRUE(m_log.has(spdlog::level::err, "Failed to start Java process")) << c.name;
        EXPECT_EQ(m_started.count(), 0);
        EXPECT_EQ(m_finished.count(), 0);
    }
}

// Follows one token along each way out: environment, arguments, both output streams and the log.
// The game must receive the real text, while each place where the log shows it has eight
// asterisks, although the token has ten characters.
TEST_F(LaunchServiceTest, HandsTheTokenToTheGameButNeverToTheLog) {
    const std::string token = "tok-9f8e7d";
    LaunchParams params = gameScript("printf '%s' \"$QEL_ACCESS_TOKEN\" > env.txt\n"
                                     "pwd > pwd.txt\n"
                                     "printf '%s\\n' \"$@\" > args.txt\n"
                                     "echo \"token=$QEL_ACCESS_TOKEN\"\n"
                                     "echo \"again $QEL_ACCESS_TOKEN\" >&2");
    params.accessToken = token;
    // The placeholder is replaced both as a whole argument and inside a longer one, hence the
    // "pre" in front of it.
    params.launchConfig.gameArgs = {"--accessToken", "${access_token}", "--x=pre${access_token}"};
    // The folder differs from the one with the script, so the relative file names in the script
    // prove which working directory the game got.
    const fs::path gameDir = m_dir.path() / "instance";
    fs::create_directory(gameDir);
    params.gameDir = gameDir;

    // An inherited variable of the same name must lose to the launch parameter. It is unset right
    // after the launch, so later tests don't see it.
    qputenv("QEL_ACCESS_TOKEN", "inherited");
    ASSERT_TRUE(m_service.launch(params));
    qunsetenv("QEL_ACCESS_TOKEN");
    ASSERT_TRUE(m_finished.wait(kWaitMs));

    EXPECT_EQ(test::readFile(gameDir / "env.txt"), token);
    EXPECT_EQ(test::readFile(gameDir / "pwd.txt"), gameDir.string() + "\n");
    // Compares just the end, because the Java options and the main class come earlier in the
    // argument list.
    EXPECT_TRUE(test::readFile(gameDir / "args.txt")
                    .ends_with("--accessToken\n" + token + "\n--x=pre" + token + "\n"));
    EXPECT_TRUE(m_log.mentions(" --accessToken ******** --x=pre********"));
    EXPECT_TRUE(m_log.has(spdlog::level::info, "[MC] token=********"));
    EXPECT_TRUE(m_log.has(spdlog::level::warn, "[MC:err] again ********"));
    EXPECT_FALSE(m_log.mentions(token));
}

// Stands outside the fixture because the service has to be destroyed in mid-test while the spies
// live on to be read.
TEST(LaunchServiceLifetimeTest, DestructionKillsTheGameWithoutSignals) {
    test::TempDir dir;
    const fs::path script = dir.write("java", "#!/bin/sh\necho $$\nexec sleep 30\n");
    fs::permissions(script, fs::perms::owner_all);
    LaunchParams params;
    params.javaPath = script;
    params.gameDir = dir.path();

    auto service = std::make_unique<LaunchService>();
    QSignalSpy finished(service.get(), &LaunchService::processFinished);
    QSignalSpy output(service.get(), &LaunchService::processOutput);
    ASSERT_TRUE(service->launch(params));
    ASSERT_TRUE(output.wait(kWaitMs));
    // The script prints its own process id, and `exec` keeps that id for `sleep`, so the number
    // still names the game at the end.
    const pid_t pid = output.first().at(0).toString().toInt();
    ASSERT_GT(pid, 0);

    service.reset();

    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(output.count(), 1);
    // Signal 0 delivers nothing and just asks whether the process exists. An ended process that
    // hasn't been waited for still counts as existing, so the destructor must both kill the game
    // and collect it.
    EXPECT_NE(::kill(pid, 0), 0);
}

// An unfinished line is passed on in pieces of 65536 bytes. With 150000 bytes, two full pieces
// make 131072 while the game runs, and the remaining 18928 come with the flush. With exactly 65536
// bytes and a line feed, the piece goes out at the limit and the line feed then ends an empty
// line, hence the length 0.
TEST_F(LaunchServiceTest, HandsOnOutputWithoutLineFeedOnceItReachesSixtyFourKiB) {
    struct Case {
        const char* name;
        int bytes; // a run of "x", then a line feed when asked
        bool lineFeed;
        bool toStderr;
        std::vector<qsizetype> whileRunning; // lengths of the lines relayed before the end
        std::vector<qsizetype> afterEnd;     // and by the end-of-game flush
    };
    const std::vector<Case> cases = {
        {"shorter than the limit", 65535, true, false, {65535}, {}},
        {"as long as the limit", 65536, true, false, {65536, 0}, {}},
        {"far longer, never ended", 150000, false, false, {65536, 65536}, {18928}},
        {"far longer on standard error", 150000, false, true, {65536, 65536}, {18928}},
    };
    QSignalSpy output(&m_service, &LaunchService::processOutput);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        output.clear();
        m_log.clear();
        const std::string redirect = c.toStderr ? " >&2" : "";
        // The braces put the run and its line feed under one redirection. `exec sleep 30` keeps
        // the game alive, so pieces relayed at the limit can be told from those of the final
        // flush.
        const std::string script = "{ head -c " + std::to_string(c.bytes) +
                                   " /dev/zero | tr '\\0' x" + (c.lineFeed ? "; echo" : "") +
                                   "; }" + redirect + "\nexec sleep 30";
        ASSERT_TRUE(m_service.launch(gameScript(script)));

        const auto lengths = [&] {
            std::vector<qsizetype> found;
            for (const auto& line : output) {
                const QString text = line.at(0).toString();
                EXPECT_EQ(text, QString(text.size(), QLatin1Char('x')));
                found.push_back(text.size());
            }
            return found;
        };
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return output.count() >= qsizetype(c.whileRunning.size()); }, kWaitMs));
        // The wait above ends at the expected count; this pause lets a surplus line show up before
        // the lengths are compared.
        QTest::qWait(100);
        EXPECT_EQ(lengths(), c.whileRunning);
        m_service.kill();
        ASSERT_TRUE(m_finished.wait(kWaitMs));

        std::vector<qsizetype> all = c.whileRunning;
        all.insert(all.end(), c.afterEnd.begin(), c.afterEnd.end());
        EXPECT_EQ(lengths(), all);
        const std::string prefix = c.toStderr ? "[MC:err] " : "[MC] ";
        // The log must hold the full pieces uncut too. The count is 0 for the 65535-byte case,
        // whose line is one character shorter.
        EXPECT_EQ(m_log.count(prefix + std::string(65536, 'x')),
                  std::count(all.begin(), all.end(), 65536));
    }
}

// Places the token around byte 65536, where a long line is cut. With 65532 bytes in front, four of
// its characters fall before the cut and six after, so masking each piece by itself would miss it.
TEST_F(LaunchServiceTest, MasksATokenThatALongLineCutsInTwo) {
    const std::string token = "tok-9f8e7d";
    struct Case {
        const char* name;
        int before;        // bytes of "x" before the token
        std::string after; // printed after it
        bool toStderr;
        bool endedWhileRunning; // the line feed comes while the game runs
    };
    const std::vector<Case> cases = {
        {"the cut four bytes into the token", 65532, "yyyy\n", false, true},
        {"the cut one byte into the token", 65535, "\n", false, true},
        {"the cut one byte before the token's end", 65527, "y\n", false, true},
        {"the token right after the cut", 65536, "y\n", false, true},
        {"on standard error", 65530, "yy\n", true, true},
        {"the rest at the end-of-game flush", 65532, "yy", false, false},
        {"the rest at the flush, on standard error", 65535, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        const std::string redirect = c.toStderr ? " >&2" : "";
        LaunchParams params = gameScript(
            "{ head -c " + std::to_string(c.before) + " /dev/zero | tr '\\0' x; printf '%s" +
            c.after + "' \"$QEL_ACCESS_TOKEN\"; }" + redirect + "\nexec sleep 30");
        params.accessToken = token;
        // The line feed ends the line and isn't relayed, so it is dropped from the expected text.
        // When there is none, the rest arrives at the flush.
        std::string expected = std::string(c.before, 'x') + "********" + c.after;
        if (expected.ends_with('\n')) {
            expected.pop_back();
        }
        const std::string prefix = c.toStderr ? "[MC:err] " : "[MC] ";
        // Joins the pieces of the tested stream without their prefixes, so the test doesn't depend
        // on where the service makes its cut.
        const auto relayed = [&] {
            std::string text;
            for (const std::string& message : m_log.messages()) {
                if (message.starts_with(prefix)) {
                    text += message.substr(prefix.size());
                }
            }
            return text;
        };

        ASSERT_TRUE(m_service.launch(params));
        // The limit lies below the shortest run of "x", 65527, so the wait also ends if the first
        // piece stops short of the token.
        EXPECT_TRUE(QTest::qWaitFor([&] { return relayed().size() >= 65000; }, kWaitMs));
        if (c.endedWhileRunning) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return relayed() == expected; }, kWaitMs));
        }
        // Looks for the first four characters, so a fragment of the token counts as a leak as
        // well. A shorter fragment is caught by the comparison with the expected text.
        EXPECT_FALSE(m_log.mentions(token.substr(0, 4)));
        m_service.kill();
        ASSERT_TRUE(m_finished.wait(kWaitMs));

        EXPECT_EQ(relayed(), expected);
        EXPECT_FALSE(m_log.mentions(token.substr(0, 4)));
        m_finished.clear();
    }
}

// The log gets escapes while the signal carries the characters as printed. The last `printf`
// imitates the service's own exit message; it must appear behind the "[MC]" prefix.
TEST_F(LaunchServiceTest, LogsTheGamesControlCharactersEscaped) {
    QSignalSpy output(&m_service, &LaunchService::processOutput);
    ASSERT_TRUE(m_service.launch(gameScript("printf 'a\\000b\\rc\\033[31mred\\177\\n'\n"
                                            "printf 'bell\\007 \\302\\205next\\n' >&2\n"
                                            "printf 'forged\\nMinecraft process exited'")));
    ASSERT_TRUE(m_finished.wait(kWaitMs));

    EXPECT_TRUE(m_log.has(spdlog::level::info, "[MC] a\\x00b\\rc\\x1b[31mred\\x7f"));
    EXPECT_TRUE(m_log.has(spdlog::level::warn, "[MC:err] bell\\x07 \\u0085next"));
    EXPECT_TRUE(m_log.has(spdlog::level::info, "[MC] Minecraft process exited"));
    for (const std::string& message : m_log.messages()) {
        // The length 5 is needed because the set begins with a zero byte, at which a plain literal
        // would end.
        EXPECT_EQ(message.find_first_of(std::string("\0\r\n\x1b\x7f", 5)), std::string::npos)
            << message;
    }
    ASSERT_GE(output.count(), 1);
    // Here too the zero byte calls for an explicit length: the line has 14 bytes from "a" to the
    // delete character.
    EXPECT_EQ(output.first().at(0).toString(), QString::fromUtf8("a\0b\rc\x1b[31mred\x7f", 14));
}
