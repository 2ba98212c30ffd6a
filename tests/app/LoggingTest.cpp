/*
 * Drives Logging::setup and Logging::shutdown against real files in temporary directories and
 * checks what reaches the console, how the file rotates, which permissions it gets and what
 * happens when it cannot be opened. Lines go in through spdlog's default logger, which setup
 * replaces process-wide, so the fixture shuts logging down and puts the earlier logger back after
 * each test. Log files are read back only after a flush or a shutdown. Console text is caught by
 * pointing descriptor 1 at a file, which has to happen before setup and last until the text is
 * taken.
 */
#include "app/Logging.h"

#include "support/ForkedChild.h"
#include "support/LogText.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using qel::app::Logging;
using qel::test::linesOf;
using qel::test::parsePatternLine;
using qel::test::readFile;
using qel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// 5 * 1024 * 1024 bytes. A file may reach exactly this size; a line that would take it one byte
// further goes to a fresh file.
constexpr std::uintmax_t kLimit = 5242880;

// Reads the mode of the path itself, not of a symlink's target. The mask keeps every permission
// bit, so an equality check also catches unexpected extra bits.
fs::perms modeOf(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// Points standard output at a file while the object lives.
class StdoutRedirect {
public:
    StdoutRedirect()
        : m_file(m_dir.path() / "stdout.txt") {
        // Text already buffered belongs to the old output; without this flush it would turn up in
        // the file.
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        // Descriptor 1 now refers to the same open file, so this one is spare.
        close(fd);
    }
    // Flushes while descriptor 1 still points at the file, so captured text does not spill onto
    // the real output. The members go after this body, so the directory outlives the redirection.
    ~StdoutRedirect() {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

    // What stdio still buffers is not in the file yet, hence the flush before reading.
    std::string text() const {
        std::fflush(stdout);
        return readFile(m_file);
    }

private:
    // Must stay ahead of m_file, whose initializer uses its path.
    TempDir m_dir;
    fs::path m_file;
    int m_saved = -1;
};

class LoggingTest : public ::testing::Test {
protected:
    ~LoggingTest() override {
        Logging::shutdown();
        spdlog::set_default_logger(m_previous);
    }

    // Acts on whichever logger is the default at the time of the call, so call it after setup.
    void flush() { spdlog::default_logger()->flush(); }

    TempDir m_dir;
    // The "logs" folder does not exist yet: tests that plant files create it, the others leave
    // that to setup.
    const fs::path m_logFile = m_dir.path() / "logs" / "qel_2024-03-05.log";
    // Taken while the fixture is built, before a test body can call setup.
    const std::shared_ptr<spdlog::logger> m_previous = spdlog::default_logger();
};

} // namespace

TEST_F(LoggingTest, DebugGoesToTheFileOnlyAndInfoAndAboveToBoth) {
    struct Line {
        spdlog::level::level_enum level;
        // The level as the log line spells it, such as "warning" for warn.
        std::string levelName;
        std::string message;
    };
    const std::vector<Line> written = {{spdlog::level::debug, "debug", "debug line 1"},
                                       {spdlog::level::info, "info", "info line 2"},
                                       {spdlog::level::warn, "warning", "warning line 3"},
                                       {spdlog::level::err, "error", "error line 4"}};
    std::string console;
    {
        const StdoutRedirect out;
        Logging::setup(m_logFile);
        for (const auto& line : written) {
            spdlog::log(line.level, "{} line {}", line.levelName, &line - written.data() + 1);
        }
        Logging::shutdown(); // writes the file out
        console = out.text();
    }

    const auto check = [&](const std::string& text, bool withDebug) {
        const auto lines = linesOf(text);
        std::size_t at = 0;
        for (const auto& line : written) {
            if (line.level == spdlog::level::debug && !withDebug) {
                continue;
            }
            ASSERT_LT(at, lines.size());
            const auto parsed = parsePatternLine(lines[at]);
            ASSERT_TRUE(parsed) << lines[at];
            EXPECT_EQ(parsed->level, line.levelName);
            EXPECT_EQ(parsed->message, line.message);
            ++at;
        }
        EXPECT_EQ(at, lines.size());
    };
    check(console, false);
    check(readFile(m_logFile), true);
}

TEST_F(LoggingTest, TimesLinesInLocalTime) {
    QDateTime before;
    QDateTime after;
    {
        // A zone 5:30 east of UTC tells local time from UTC on any machine.
        const qel::test::ScopedEnv tz("TZ", std::string("IST-05:30"));
        // Makes the C library reread TZ; the call after the block does so again once the variable
        // is restored.
        tzset();
        Logging::setup(m_logFile);
        // 5.5 hours * 3600 = 19800 seconds. The two readings bracket the logged line.
        before = QDateTime::currentDateTimeUtc().addSecs(19800);
        spdlog::debug("stamped");
        after = QDateTime::currentDateTimeUtc().addSecs(19800);
        flush();
    }
    tzset();

    const auto lines = linesOf(readFile(m_logFile));
    ASSERT_EQ(lines.size(), 1u);
    const auto parsed = parsePatternLine(lines[0]);
    ASSERT_TRUE(parsed) << lines[0];
    // The date takes the first 10 characters, index 10 is the separator, and the time starts at
    // 11.
    const std::string& stamp = parsed->time;
    // The clock fields read as UTC must equal UTC shifted by the zone's offset.
    const QDateTime shown(
        QDate::fromString(QString::fromStdString(stamp.substr(0, 10)), "yyyy-MM-dd"),
        QTime::fromString(QString::fromStdString(stamp.substr(11)), "HH:mm:ss.zzz"), Qt::UTC);
    ASSERT_TRUE(shown.isValid()) << stamp;
    // One second of slack on either side. A stamp in UTC would lie about 19,800,000 ms too early
    // and fail here.
    EXPECT_GE(before.msecsTo(shown), -1000) << stamp;
    EXPECT_GE(shown.msecsTo(after), -1000) << stamp;
}

struct RotationCase {
    const char* name;
    std::uintmax_t bytesAfterLine; // file size the line brings the file to
    bool rotates;
};

TEST_F(LoggingTest, RotatesOnlyWhenALineWouldPassTheLimit) {
    const std::vector<RotationCase> cases = {{"exactly the limit", kLimit, false},
                                             {"one byte more", kLimit + 1, true}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const TempDir dir;
        const fs::path file = dir.path() / "qel_2024-03-05.log";
        const fs::path rotated = dir.path() / "qel_2024-03-05.1.log";
        const std::string earlier = "line of an earlier run\n";
        dir.write(file.filename(), earlier);

        Logging::setup(file);
        const std::string probe = "probe";
        spdlog::debug(probe);
        flush();
        const std::uintmax_t start = fs::file_size(file);
        // The bytes the pattern and line end add to a message, measured with a short probe: the
        // file size less the 23 earlier bytes and the 5 of "probe".
        const std::uintmax_t framing = start - earlier.size() - probe.size();
        // Sized so that start + framing + message equals bytesAfterLine exactly. The line must use
        // the probe's level, since the level name is part of the framing.
        const std::string message(testCase.bytesAfterLine - start - framing, 'x');
        spdlog::debug(message);
        flush();

        if (testCase.rotates) {
            ASSERT_TRUE(fs::exists(rotated));
            // The rotated file stops at its size before the long line, which stands alone in the
            // new file.
            EXPECT_EQ(fs::file_size(rotated), start);
            EXPECT_EQ(fs::file_size(file), framing + message.size());
        } else {
            EXPECT_FALSE(fs::exists(rotated));
            EXPECT_EQ(fs::file_size(file), kLimit);
            EXPECT_EQ(readFile(file).substr(0, earlier.size()), earlier); // appended, not rotated
        }
        Logging::shutdown();
    }
}

TEST_F(LoggingTest, KeepsThreeRotatedFiles) {
    const fs::path dir = m_logFile.parent_path();
    fs::create_directories(dir);
    // Already full, so the first line logged forces a rotation: this file becomes .1, copies 1 and
    // 2 move up, and copy 3 is dropped.
    std::ofstream(m_logFile) << std::string(kLimit, 'c');
    for (const char* copy : {"1", "2", "3"}) {
        std::ofstream(dir / ("qel_2024-03-05." + std::string(copy) + ".log")) << "copy " << copy;
    }

    Logging::setup(m_logFile);
    spdlog::debug("after rotation");
    flush();

    EXPECT_EQ(fs::file_size(dir / "qel_2024-03-05.1.log"), kLimit);
    EXPECT_EQ(readFile(dir / "qel_2024-03-05.2.log"), "copy 1");
    EXPECT_EQ(readFile(dir / "qel_2024-03-05.3.log"), "copy 2");
    EXPECT_FALSE(fs::exists(dir / "qel_2024-03-05.4.log"));
    EXPECT_NE(readFile(m_logFile).find("after rotation"), std::string::npos);
}

// The log names the player's e-mail address: its files are the player's alone, the new one,
// each rotated copy and those that an earlier version left readable by everyone.
TEST_F(LoggingTest, LogFilesAreReadableByTheirOwnerOnly) {
    const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms everyone = ownerOnly | fs::perms::group_read | fs::perms::others_read;
    // Under this mask an ordinarily created file would be readable by everyone, so owner-only
    // modes cannot come from the environment.
    const mode_t savedMask = ::umask(022);
    const fs::path dir = m_logFile.parent_path();
    fs::create_directories(dir);
    const fs::path earlierCopy = dir / "qel_2024-03-05.2.log";
    const fs::path earlierDay = dir / "qel_2024-03-04.log";
    const fs::path notALog = dir / "notes.txt";
    const fs::path outside = m_dir.write("outside.log", "not the launcher's");
    // Named like a log but pointing outside the folder: the target's mode must stay as it was.
    const fs::path link = dir / "qel_2024-03-01.log";
    for (const fs::path& file : {earlierCopy, earlierDay, notALog}) {
        std::ofstream(file) << "earlier";
        fs::permissions(file, everyone);
    }
    fs::permissions(outside, everyone);
    fs::create_symlink(outside, link);

    Logging::setup(m_logFile);
    spdlog::info("first line");
    flush();
    // Read before the rotation, after which the same path names a new file.
    const fs::perms created = modeOf(m_logFile);
    spdlog::debug(std::string(kLimit, 'x')); // rotates before it is written
    flush();
    ::umask(savedMask);

    EXPECT_EQ(created, ownerOnly);
    EXPECT_EQ(modeOf(m_logFile), ownerOnly);
    EXPECT_EQ(modeOf(dir / "qel_2024-03-05.1.log"), ownerOnly);
    EXPECT_EQ(modeOf(dir / "qel_2024-03-05.3.log"), ownerOnly); // the earlier copy, moved up
    EXPECT_EQ(modeOf(earlierDay), ownerOnly);
    EXPECT_EQ(modeOf(notALog), everyone);
    EXPECT_EQ(modeOf(outside), everyone);
    EXPECT_NE(readFile(m_logFile).find(std::string(1000, 'x')), std::string::npos);
}

// An earlier run's file of the same day, left readable by everyone, is kept and appended to,
// and is the owner's alone from then on.
TEST_F(LoggingTest, AnEarlierRunsLogOfTheDayIsAppendedToAndMadeTheOwnersOnly) {
    fs::create_directories(m_logFile.parent_path());
    std::ofstream(m_logFile) << "line of an earlier run\n";
    fs::permissions(m_logFile, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);

    Logging::setup(m_logFile);
    spdlog::info("this run");
    flush();

    EXPECT_EQ(modeOf(m_logFile), fs::perms::owner_read | fs::perms::owner_write);
    const auto lines = linesOf(readFile(m_logFile));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "line of an earlier run");
}

TEST_F(LoggingTest, AFileThatCannotBeOpenedLeavesConsoleLoggingWithOneErrorLine) {
    // A path below a regular file cannot be created, whatever rights the user has.
    const fs::path blocked = m_dir.write("blocker", "a file, not a directory") / "qel.log";
    std::string console;
    {
        const StdoutRedirect out;
        Logging::setup(blocked);
        spdlog::info("still logging");
        console = out.text();
    }

    const auto logger = spdlog::default_logger();
    EXPECT_EQ(logger->name(), "qel");
    // Only the console sink remains.
    EXPECT_EQ(logger->sinks().size(), 1u);
    const auto lines = linesOf(console);
    ASSERT_EQ(lines.size(), 2u);
    const auto error = parsePatternLine(lines[0]);
    ASSERT_TRUE(error) << lines[0];
    EXPECT_EQ(error->level, "error");
    EXPECT_NE(error->message.find(blocked.string()), std::string::npos) << lines[0];
    const auto next = parsePatternLine(lines[1]);
    ASSERT_TRUE(next) << lines[1];
    EXPECT_EQ(next->message, "still logging");
    EXPECT_FALSE(fs::exists(blocked));
}

TEST_F(LoggingTest, ALineLoggedDuringOrAfterShutdownIsDroppedHarmlessly) {
    std::string console;
    int code = -1;
    {
        const StdoutRedirect out;
        // In a child, since a late call into a missing logger ends the process.
        code = qel::test::runInChild([&] {
            Logging::setup(m_logFile);
            spdlog::info("before shutdown");
            std::atomic<int> logged{0};
            std::atomic<bool> shutDown{false};
            std::thread worker([&] {
                for (int i = 0; i < 2000; ++i, ++logged) {
                    spdlog::debug("winding down {}", i);
                }
                // Holds the last line back until shutdown has returned, so it is certain to be
                // late.
                while (!shutDown) {
                    std::this_thread::yield();
                }
                spdlog::error("late line");
            });
            // Lets shutdown begin while the worker may still be logging.
            while (logged < 100) {
                std::this_thread::yield();
            }
            Logging::shutdown();
            shutDown = true;
            worker.join();
            return 0;
        });
        console = out.text();
    }

    EXPECT_EQ(code, 0);
    const std::string file = readFile(m_logFile);
    EXPECT_NE(file.find("before shutdown"), std::string::npos);
    EXPECT_NE(file.find("winding down 99"), std::string::npos);
    EXPECT_EQ(file.find("late line"), std::string::npos);
    EXPECT_NE(console.find("before shutdown"), std::string::npos);
    EXPECT_EQ(console.find("late line"), std::string::npos);
}
