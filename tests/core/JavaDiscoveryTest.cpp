/*
 * Tests how a Java runtime is found: reading a version from a candidate's output, searching the
 * system, and picking an install that belongs to a configured row. Small shell scripts play the
 * runtimes, and JAVA_HOME, PATH and the configuration decide which of them the search meets. The
 * fixture starts with no JAVA_HOME value and a PATH that names an empty folder, and a test then
 * overrides what it needs. Results are checked by the returned path and by the log, whose
 * candidate lines show what was probed and in which order.
 */
#include "config/Config.h"
#include "core/JavaManager.h"
#include "platform/Paths.h"
#include "support/LogCapture.h"
#include "support/ScopedConfig.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace qel;
namespace fs = std::filesystem;

namespace {

// Real runtimes under /usr/lib/jvm are probed as well; no real one reports this version.
constexpr int kAbsentVersion = 93;

// The defaults describe the platform the tests expect to run on, linux/x64, so a row matches
// unless a test changes a field. The binary path has to agree with the one ownJava builds.
models::JavaDistribution row(const std::string& id, int version, const std::string& os = "linux",
                             const std::string& arch = "x64") {
    models::JavaDistribution distribution;
    distribution.id = id;
    distribution.os = os;
    distribution.arch = arch;
    distribution.javaVersion = version;
    distribution.archiveType = "tar.gz";
    distribution.binaryPath = "jdk/bin/java";
    return distribution;
}

// Has to equal the logged text exactly. Version 0 stands for a candidate whose version could not
// be read.
std::string candidateLine(const fs::path& path, int version) {
    return "Java candidate: " + path.string() + " -> version " + std::to_string(version);
}

// Members are built in the order they are declared, and m_pathEnv reads the path of m_emptyFolder,
// so that folder has to stay above it.
class JavaDiscoveryTest : public ::testing::Test {
protected:
    // An executable shell script below the scratch folder; answers its resolved path.
    fs::path script(const std::string& relative, const std::string& body) {
        const fs::path path = m_scratch.write(relative, "#!/bin/sh\n" + body + "\n");
        // The file has to be executable before it can be started as a program; the owner keeps
        // write access too.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // Resolving links here matters because the tests compare paths with results and log lines
        // as exact text.
        return fs::canonical(path);
    }

    // A runtime home whose bin/java runs the body; answers the home.
    fs::path javaHome(const std::string& name, const std::string& body) {
        // Two steps up: home/bin/java gives home/bin, then home.
        return script(name + "/bin/java", body).parent_path().parent_path();
    }

    std::string scratchPath(const std::string& relative) const {
        // Only the scratch folder is resolved, because canonical fails on a path that does not
        // exist and the relative part may still have to be created. It also leaves a link below
        // the folder unresolved.
        return fs::canonical(m_scratch.path()).append(relative).string();
    }

    // PATH with the folder first, then the system programs, "which" among them.
    std::string pathWithWhich(const std::string& folder) const { return folder + ":/usr/bin"; }

    static fs::path ownJava(const std::string& id) {
        return platform::Paths::javaDir() / id / "jdk" / "bin" / "java";
    }

    // A file where the row's own install keeps its executable.
    static void ownInstall(const std::string& id, const std::string& body) {
        fs::create_directories(ownJava(id).parent_path());
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before its permissions change.
        std::ofstream(ownJava(id)) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(ownJava(id), fs::perms::owner_exec, fs::perm_options::add);
    }

    std::vector<std::string> candidateLines() const {
        std::vector<std::string> lines = m_log.messages();
        std::erase_if(
            lines, [](const std::string& line) { return !line.starts_with("Java candidate: "); });
        return lines;
    }

    test::TempDataDir m_data;
    test::TempDir m_scratch;
    test::TempDir m_emptyFolder;
    test::LogCapture m_log;
    test::ScopedEnv m_javaHome{"JAVA_HOME", std::nullopt};
    // With an empty folder as the whole PATH, neither "which" nor a java program is found there
    // unless a test sets another value.
    test::ScopedEnv m_pathEnv{"PATH", m_emptyFolder.path().string()};
    test::ScopedConfig m_savedConfig;
    core::JavaManager m_manager;
};

TEST_F(JavaDiscoveryTest, ProbeReadsTheMajorVersion) {
    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    // The first script answers only when given exactly one argument, --version. Standard error
    // counts only when standard output is empty: the fourth row yields 11 despite exit status 1,
    // while the fifth yields 0 although its standard error names 21. 99999999999 does not fit in a
    // 32-bit int and gives 0 instead of a wrapped number.
    const std::vector<Case> cases = {
        {"openjdk line, only with --version",
         "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo 'openjdk 21.0.4 2024-07-16'", 21},
        {"java line", "echo 'java 17.0.9 2023-10-17 LTS'", 17},
        {"VM line alone", "echo 'OpenJDK 64-Bit Server VM'", 0},
        {"standard error only", "echo 'openjdk 11.0.2 2019-01-15' >&2; exit 1", 11},
        {"standard output wins", "echo 'OpenJDK 64-Bit Server VM'; echo 'openjdk 21' >&2", 0},
        {"Java 8 rejecting the option",
         "echo 'Unrecognized option: --version' >&2\n"
         "echo 'Error: Could not create the Java Virtual Machine.' >&2; exit 1",
         0},
        {"beyond 32 bits", "echo 'openjdk 99999999999'", 0},
        {"silent", "exit 0", 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path java = script("probe" + std::to_string(i) + "/java", cases[i].body);
        EXPECT_EQ(core::JavaManager::getJavaMajorVersion(java), cases[i].expected);
    }
    // A path that does not exist gives 0 as well, not an exception.
    EXPECT_EQ(core::JavaManager::getJavaMajorVersion(m_scratch.path() / "missing" / "java"), 0);
}

TEST_F(JavaDiscoveryTest, HangingCandidateIsAbandonedAndTheSearchGoesOn) {
    // With exec the sleep takes the place of the shell, so no child process is left behind when
    // the started process is killed.
    const fs::path hanging = javaHome("hanging", "exec /bin/sleep 30");
    const fs::path good = script("path/java", "echo 'openjdk 93.0.1'");
    test::ScopedEnv javaHomeEnv("JAVA_HOME", hanging.string());
    test::ScopedEnv pathEnv("PATH", pathWithWhich(good.parent_path().string()));

    EXPECT_EQ(m_manager.findSystemJava(kAbsentVersion), good);
    // The silent runtime from JAVA_HOME is logged as version 0, and the search then moves on to
    // the one on PATH.
    EXPECT_TRUE(m_log.has(spdlog::level::debug, candidateLine(hanging / "bin" / "java", 0)));
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Found system Java 93 at " + good.string()));
}

TEST_F(JavaDiscoveryTest, JavaHomeIsSearchedFirst) {
    // 17 is also the version of the system JDK, when one is installed.
    const fs::path home = javaHome("home", "echo 'openjdk 17.0.1 2021-10-19'");
    test::ScopedEnv javaHomeEnv("JAVA_HOME", home.string());

    EXPECT_EQ(m_manager.findSystemJava(17), home / "bin" / "java");
    // Exactly one candidate line: the search ends at the first match, so an installed JDK 17 is
    // not probed after it.
    EXPECT_EQ(candidateLines(), std::vector<std::string>{candidateLine(home / "bin" / "java", 17)});
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Searching for system Java 17..."));
}

TEST_F(JavaDiscoveryTest, CandidateCollectedTwiceIsProbedTwice) {
    const fs::path home = javaHome("home", "echo 'openjdk 11.0.2'");
    test::ScopedEnv javaHomeEnv("JAVA_HOME", home.string());
    // The same executable is now reachable twice, through JAVA_HOME and through "which". Its
    // version 11 never matches 93, so the search runs through the whole list and logs it both
    // times.
    test::ScopedEnv pathEnv("PATH", pathWithWhich((home / "bin").string()));

    EXPECT_FALSE(m_manager.findSystemJava(kAbsentVersion));
    EXPECT_EQ(m_log.count(candidateLine(home / "bin" / "java", 11)), 2);
    EXPECT_EQ(candidateLines().front(), candidateLine(home / "bin" / "java", 11));
    EXPECT_TRUE(m_log.has(spdlog::level::warn, "No system Java 93 found"));
}

TEST_F(JavaDiscoveryTest, WhichThroughALinkProbesTheTargetFirst) {
    const fs::path target = script("real/java", "echo 'openjdk 93'");
    const fs::path linkFolder = scratchPath("linked");
    fs::create_directories(linkFolder);
    fs::create_symlink(target, linkFolder / "java");
    test::ScopedEnv pathEnv("PATH", pathWithWhich(linkFolder.string()));

    // The answer is the resolved file, not the link that "which" finds. As the target already
    // matches, the link's own path is never logged as a candidate.
    EXPECT_EQ(m_manager.findSystemJava(kAbsentVersion), target);
    EXPECT_FALSE(m_log.mentions(candidateLine(linkFolder / "java", 93)));
}

TEST_F(JavaDiscoveryTest, MissingOrFailingWhichLeavesTheOtherCandidates) {
    const fs::path home = javaHome("home", "echo 'openjdk 11.0.2'");
    const fs::path printed = script("printed/java", "echo 'openjdk 93'");
    // This "which" prints the path of a matching runtime but exits with 1. If its output were used
    // despite the status, the search would succeed with version 93.
    script("failing/which", "echo '" + printed.string() + "'; exit 1");
    test::ScopedEnv javaHomeEnv("JAVA_HOME", home.string());

    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {{"no which at all", m_emptyFolder.path().string()},
                                     {"which exits with 1", scratchPath("failing")}};
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        // Both cases expect the same candidate line, so without clearing, the first case's line
        // would satisfy the second.
        m_log.clear();
        test::ScopedEnv pathEnv("PATH", path);
        EXPECT_FALSE(m_manager.findSystemJava(kAbsentVersion));
        EXPECT_TRUE(m_log.has(candidateLine(home / "bin" / "java", 11)));
        EXPECT_FALSE(m_log.mentions(printed.string()));
    }
}

TEST_F(JavaDiscoveryTest, EveryCandidateIsCollectedBeforeTheFirstProbe) {
    // Probing the JAVA_HOME runtime puts a matching one on PATH: too late to be collected.
    const fs::path later = scratchPath("later");
    fs::create_directories(later);
    // The script does three things when probed: it writes later/java, which would report 93, makes
    // it executable, and then reports 11 for itself. Were "which" run only after this probe, it
    // would find the new file and the search would succeed.
    const fs::path home = javaHome("home", "printf '#!/bin/sh\\necho openjdk 93\\n' > '" +
                                               later.string() + "/java'\n/bin/chmod +x '" +
                                               later.string() + "/java'\necho 'openjdk 11'");
    test::ScopedEnv javaHomeEnv("JAVA_HOME", home.string());
    test::ScopedEnv pathEnv("PATH", pathWithWhich(later.string()));

    EXPECT_FALSE(m_manager.findSystemJava(kAbsentVersion));
    // Shows that the probe really wrote the file, so its absence from the log comes from the order
    // of the steps and not from a script that failed.
    EXPECT_TRUE(fs::exists(later / "java"));
    EXPECT_FALSE(m_log.mentions((later / "java").string()));
}

TEST_F(JavaDiscoveryTest, OnlyJava8PresentIsNotFound) {
    const fs::path home = javaHome("jre8", "echo 'Unrecognized option: --version' >&2; exit 1");
    test::ScopedEnv javaHomeEnv("JAVA_HOME", home.string());

    // Java 8 rejects --version, so its version reads as 0 and even a request for 8 finds nothing.
    // A Java 8 under /usr/lib/jvm fails in the same way.
    EXPECT_FALSE(m_manager.findSystemJava(8));
    EXPECT_TRUE(m_log.has(spdlog::level::debug, candidateLine(home / "bin" / "java", 0)));
    EXPECT_TRUE(m_log.has(spdlog::level::warn, "No system Java 8 found"));
}

TEST_F(JavaDiscoveryTest, FirstMatchingRowWins) {
    // Both rows match and both have an install, so only their order in the list decides.
    config::Config::instance().javaDistributions = {row("first", 93), row("second", 93)};
    ownInstall("first", "exit 0");
    ownInstall("second", "exit 0");

    // Has to hold before the next line dereferences the result.
    ASSERT_TRUE(m_manager.selectDistribution(93));
    EXPECT_EQ(m_manager.selectDistribution(93)->id, "first");
    EXPECT_EQ(m_manager.findLocalJava(93), ownJava("first"));
}

TEST_F(JavaDiscoveryTest, RowsForOtherPlatformNamesNeverMatch) {
    // Each row differs from a match in one field: "Linux" against "linux", "amd64" against "x64",
    // 92 against 93. Names are compared exactly, without case folding or aliases.
    const std::vector<models::JavaDistribution> rows = {
        row("capitalised-os", 93, "Linux"), row("other-arch-name", 93, "linux", "amd64"),
        row("other-version", 92)};
    for (const auto& distribution : rows) {
        SCOPED_TRACE(distribution.id);
        m_log.clear();
        config::Config::instance().javaDistributions = {distribution};
        // The executable exists, so an empty result can only come from the row being rejected.
        ownInstall(distribution.id, "exit 0");
        EXPECT_FALSE(m_manager.selectDistribution(93));
        EXPECT_FALSE(m_manager.findLocalJava(93));
        EXPECT_TRUE(
            m_log.has(spdlog::level::debug, "No Java 93 distribution configured for linux/x64"));
    }
}

TEST_F(JavaDiscoveryTest, BrokenOwnInstallIsReturnedWithoutAProbe) {
    config::Config::instance().javaDistributions = {row("own", 93)};
    const fs::path marker = m_scratch.path() / "probed";
    ownInstall("own", "touch '" + marker.string() + "'; exit 1");

    // The install exits with 1, yet ensureJava hands it back: being present is enough for a local
    // runtime, whereas system candidates have to report the right version.
    EXPECT_EQ(m_manager.ensureJava(93), ownJava("own"));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Found local Java 93: " + ownJava("own").string()));
    // A local hit ends the work before the system search starts.
    EXPECT_FALSE(m_log.mentions("Searching for system Java"));
}

} // namespace
