/*
 * Checks where the launcher keeps its data and how it names the places below that directory. Most
 * tests aim XDG_DATA_HOME or HOME at a temporary directory, call Paths::init() and then compare
 * the getters, the directories on disk and the captured log. Paths is used through static calls,
 * so the getters answer from state that the whole process shares. Cases that give up root or
 * remove HOME run in a forked child, which hands its verdict back as an exit code.
 */
#include "platform/Paths.h"

#include "support/ForkedChild.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using qel::platform::Paths;
using qel::test::LogCapture;
using qel::test::ScopedEnv;
using qel::test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kBaseDirs = {"instances", "java", "logs", "cache"};

// True only if the data directory and the four directories below it exist; other entries beside
// them do not matter.
bool hasBaseDirs(const fs::path& dataDir) {
    return fs::is_directory(dataDir) &&
           std::all_of(kBaseDirs.begin(), kBaseDirs.end(),
                       [&](const std::string& name) { return fs::is_directory(dataDir / name); });
}

// Becomes the given user for good (only a forked child does this), so that the environment
// cases without HOME can look at a user other than root.
bool becomeUser(uid_t uid, gid_t gid) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The chain stops at the first call that fails.
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// Returning 1 lets a child's body report and fail in one expression; the parent then sees a code
// other than 0.
int failWith(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

} // namespace

struct DataDirCase {
    const char* name;
    // In both variables nullopt means not set, while an empty string means set but empty; the
    // cases tell the two apart.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path expected; // relative to the case's working directory
};

TEST(PathsInit, ChoosesTheDataDirectoryFromTheEnvironment) {
    const std::vector<DataDirCase> cases = {
        {"XDG absolute", "{dir}/xdg", "{dir}/home", "xdg/didoraruruz"},
        {"XDG empty", "", "{dir}/home", "home/.local/share/didoraruruz"},
        {"XDG relative", "data", "{dir}/home", "home/.local/share/didoraruruz"},
        {"XDG unset", std::nullopt, "{dir}/home", "home/.local/share/didoraruruz"},
        {"HOME present but empty", std::nullopt, "", ".local/share/didoraruruz"},
    };
    // The working directory belongs to the whole process, so each pass has to put it back.
    const fs::path previousWorkingDir = fs::current_path();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const TempDir dir;
        // The temporary directory is new in each pass, so the table can only hold a placeholder.
        // With /tmp/t, "{dir}/xdg" becomes "/tmp/t/xdg"; "data", an empty string and nullopt pass
        // through unchanged.
        const auto expand = [&](const std::optional<std::string>& value) {
            std::optional<std::string> result = value;
            if (result && result->rfind("{dir}", 0) == 0) {
                result->replace(0, 5, dir.path().string());
            }
            return result;
        };
        const ScopedEnv xdg("XDG_DATA_HOME", expand(testCase.xdg));
        const ScopedEnv home("HOME", expand(testCase.home));
        // An empty HOME gives a relative data directory, which init() then creates below the
        // working directory.
        fs::current_path(dir.path());
        const LogCapture log;

        Paths::init();

        // Goes back before the checks, because a failing ASSERT leaves the test at once.
        fs::current_path(previousWorkingDir);
        const fs::path expected = dir.path() / testCase.expected;
        // Joining with an absolute path yields that path alone, so this handles both kinds:
        // ".local/share/didoraruruz" lands below dir, and an absolute result stays as it is.
        EXPECT_EQ(fs::absolute(dir.path() / Paths::dataDir()).lexically_normal(),
                  expected.lexically_normal());
        EXPECT_TRUE(hasBaseDirs(expected));
        // The relative XDG value "data" must be ignored, not created in the working directory.
        EXPECT_FALSE(fs::exists(dir.path() / "data"));
        // Stops here on an empty log, since the next check reads its first line.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0].message, "Data directory: " + Paths::dataDir().string());
        // A second line would mean that init() had more to report than its choice, such as a
        // directory it could not create.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST(PathsInit, WithoutHomeUsesTheUserDatabaseEntry) {
    const passwd* nobody = getpwnam("nobody");
    if (getuid() != 0 || !nobody) {
        GTEST_SKIP() << "needs root and a user named nobody";
    }
    // The entry lies in storage that a later user lookup may overwrite, so its fields are copied
    // now.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const fs::path expected = fs::path(nobody->pw_dir) / ".local" / "share" / "didoraruruz";

    // A process that has given up root cannot take it back, so only a child may do so.
    const int code = qel::test::runInChild([&] {
        if (!becomeUser(uid, gid)) {
            return failWith("cannot become nobody");
        }
        // Changes the child's environment only, so nothing has to be restored.
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        const LogCapture log; // that home is usually missing and not writable: stay quiet
        Paths::init();
        return Paths::dataDir() == expected ? 0 : failWith("got " + Paths::dataDir().string());
    });

    EXPECT_EQ(code, 0);
}

TEST(PathsInit, WithoutHomeOrUserEntryUsesTheWorkingDirectory) {
    const uid_t unusedUid = 54321;
    // The id must have no entry in the user database, or init() would find a home there.
    if (getuid() != 0 || getpwuid(unusedUid)) {
        GTEST_SKIP() << "needs root and no user with id 54321";
    }
    const TempDir dir;
    // Root owns the directory, and the child must create entries in it as another user.
    fs::permissions(dir.path(), fs::perms::all);

    const int code = qel::test::runInChild([&] {
        // Enters the directory while still root, so its parents need not be open to the unused
        // user.
        if (chdir(dir.path().c_str()) != 0 || !becomeUser(unusedUid, unusedUid)) {
            return failWith("cannot enter the directory as the unused user");
        }
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        const LogCapture log;
        Paths::init();
        if (Paths::dataDir() != "didoraruruz") {
            return failWith("got " + Paths::dataDir().string());
        }
        // The child's log is lost when it exits, so it is examined here; the directories stay on
        // disk for the parent to check.
        return log.mentions("Failed to create directory") ? failWith("creation failed") : 0;
    });

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(hasBaseDirs(dir.path() / "didoraruruz"));
}

TEST(PathsInit, ARegularFileInPlaceOfLogsFailsOnlyThatDirectory) {
    const TempDir dir;
    const fs::path dataDir = dir.path() / "didoraruruz";
    // A file already has the name that init() needs for a directory, so creating that one must
    // fail.
    dir.write("didoraruruz/logs", "not a directory");
    const ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    const LogCapture log;

    Paths::init();

    const std::string failure = "Failed to create directory ";
    const auto messages = log.messages();
    const auto failures = std::count_if(messages.begin(), messages.end(), [&](const auto& text) {
        // rfind with position 0 matches only at the start of the text, so this counts messages
        // that begin with the prefix.
        return text.rfind(failure, 0) == 0;
    });
    EXPECT_EQ(failures, 1);
    const std::string logsPrefix = failure + (dataDir / "logs").string() + ": ";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const auto& text) {
        // The message must be longer than the prefix, so that some reason follows the colon.
        return text.size() > logsPrefix.size() && text.rfind(logsPrefix, 0) == 0;
    }));
    EXPECT_TRUE(fs::is_regular_file(dataDir / "logs"));
    // The failure at logs must not keep the other three from being created.
    for (const char* created : {"instances", "java", "cache"}) {
        EXPECT_TRUE(fs::is_directory(dataDir / created)) << created;
    }
}

TEST(PathsGetters, NameEveryPlaceBelowTheDataDirectory) {
    const TempDir dir;
    const ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    const LogCapture log;
    Paths::init();
    const std::string data = (dir.path() / "didoraruruz").string();

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {Paths::dataDir(), data},
        {Paths::instancesDir(), data + "/instances"},
        {Paths::javaDir(), data + "/java"},
        {Paths::logsDir(), data + "/logs"},
        {Paths::cacheDir(), data + "/cache"},
        {Paths::configFilePath(), data + "/config.json"},
        {Paths::instanceDir("survival"), data + "/instances/survival"},
        {Paths::instanceStagingDir("survival"), data + "/instances/survival/.qel/staging"},
        {Paths::instanceManifestPath("survival"), data + "/instances/survival/.qel/manifest.json"},
        {Paths::instanceBackupDir("survival"), data + "/instances/survival/.qel/backup"},
        {Paths::instanceLockPath("survival"), data + "/instances/survival/.qel/lock"},
    };
    for (const auto& [actual, expected] : cases) {
        // Compared as text, because path equality would overlook a doubled separator.
        EXPECT_EQ(actual.string(), expected);
    }
}

TEST(PathsGetters, AcceptPlainComponentsAsInstanceIds) {
    // Only "." and ".." are special, so "..." is an ordinary name, and on Linux a backslash is an
    // ordinary character.
    for (const std::string id : {"survival.1", "with spaces", "...", ".hidden", "ключ", "a\\b"}) {
        EXPECT_EQ(Paths::instanceDir(id), Paths::instancesDir() / id) << id;
        // The parent check proves that the id added exactly one level.
        EXPECT_EQ(Paths::instanceDir(id).parent_path(), Paths::instancesDir()) << id;
        EXPECT_EQ(Paths::instanceStagingDir(id), Paths::instanceDir(id) / ".qel" / "staging");
    }
}

TEST(PathsGetters, RefuseIdsThatAreNotOnePlainComponent) {
    // The explicit length keeps the NUL inside "a\0b"; built from the bare literal, the string
    // would end at "a", a valid id. The last entry is one NUL character, not an empty string.
    const std::vector<std::string> refused = {
        "", ".", "..", "a/b", "/etc", "../x", "x/", std::string("a\0b", 3), std::string(1, '\0')};
    for (const auto& id : refused) {
        // Prints the id quoted and escaped, so that an empty id or a NUL can be seen in a failure.
        SCOPED_TRACE(testing::PrintToString(id));
        EXPECT_THROW(Paths::instanceDir(id), std::invalid_argument);
        EXPECT_THROW(Paths::instanceStagingDir(id), std::invalid_argument);
        EXPECT_THROW(Paths::instanceManifestPath(id), std::invalid_argument);
        EXPECT_THROW(Paths::instanceBackupDir(id), std::invalid_argument);
        EXPECT_THROW(Paths::instanceLockPath(id), std::invalid_argument);
    }
}

TEST(PathsCurrentLogFile, IsNamedByTheLocalDate) {
    // Zones far east and west of UTC put the local date on different days for most of the day.
    for (const auto& [zone, offsetHours] : {std::pair{"XST-14", 14}, std::pair{"YST+12", -12}}) {
        // POSIX zone strings count hours west of UTC, so "XST-14" is 14 hours ahead. At 11:00 UTC
        // on 1 May it is 01:00 on 2 May there, and 23:00 on 30 April in "YST+12". At any moment at
        // least one zone differs from the UTC date, so a name made from UTC would fail.
        SCOPED_TRACE(zone);
        const ScopedEnv tz("TZ", std::string(zone));
        // Makes the C library take up the changed TZ.
        tzset();
        // Adds the offset to UTC by hand, so the expected name does not depend on the local time
        // conversion under test.
        const auto nameAt = [&](const QDateTime& utc) {
            return "qel_" + utc.addSecs(offsetHours * 3600).toString("yyyy-MM-dd").toStdString() +
                   ".log";
        };
        // The name is taken on both sides of the call, since midnight may pass in between; either
        // one is accepted.
        const std::string before = nameAt(QDateTime::currentDateTimeUtc());
        const fs::path file = Paths::currentLogFile();
        const std::string after = nameAt(QDateTime::currentDateTimeUtc());

        EXPECT_EQ(file.parent_path(), Paths::logsDir());
        EXPECT_TRUE(file.filename() == before || file.filename() == after) << file;
    }
    // The last ScopedEnv has gone by now, but the C library keeps its zone until told to read TZ
    // again.
    tzset();
}
