#include "config/Config.h"
#include "core/FileVerifier.h"
#include "core/JavaManager.h"
#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "support/ForkedChild.h"
#include "support/LogCapture.h"
#include "support/RandomBytes.h"
#include "support/ScopedConfig.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedRoutes.h"
#include "support/TempDir.h"
#include "support/TestArchive.h"
#include "support/TestHttpServer.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

using namespace qel;
using test::TestArchive;
namespace fs = std::filesystem;

namespace {

// Real runtimes under /usr/lib/jvm are probed as well; no real one reports this version.
constexpr int kVersion = 93;
// Relative to the install folder. runtimeArchive() writes the script here and row() names the same
// path, so the two agree unless a test overrides binaryPath.
constexpr const char* kBinaryPath = "jdk/bin/java";
// The 93 is written out here, so it has to change together with kVersion, or the version probe
// would no longer match the rows.
const std::string kJavaScript = "#!/bin/sh\necho 'openjdk 93.0.1 2031-01-01'\n";

// This is 262144 bytes, chosen to lie between two sizes in the full disk test: the compressed
// archive must fit below it and the unpacked executable must not.
constexpr rlim_t kFileSizeLimit = 256 * 1024;

// Callers append further entries to the returned archive. Those come after the executable, so by
// the time a refused entry is reached there is already something unpacked that the failure has to
// remove.
TestArchive runtimeArchive(TestArchive::Format format) {
    TestArchive archive(format);
    archive.directory("jdk/").directory("jdk/bin/").file(kBinaryPath, kJavaScript);
    // A plain data file, there to show that unpacking leaves it at 0644 while the executable gets
    // 0755.
    archive.file("jdk/lib/modules", "modules");
    return archive;
}

// Each link stays inside when it is written, yet once "n" exists "a" is the java folder and
// "jdk" the neighbouring runtime's folder.
TestArchive linkChainOut(TestArchive::Format format) {
    TestArchive archive(format);
    // The order matters: "n" comes last, so "a" and "jdk" are written while their way out does not
    // resolve yet. With "n" pointing to ".", "a" becomes <install>/./.., which is the java folder,
    // and "jdk" becomes victim-runtime/jdk inside it.
    archive.symlink("a", "n/..").symlink("jdk", "a/victim-runtime/jdk").symlink("n", ".");
    return archive;
}

// A folder entry written while "X" still leads inside, whose mode and time the disk writer would
// apply only when it closes, after "d1/Y" has become a link that turns "X" into the java folder.
TestArchive deferredModeOut(TestArchive::Format format) {
    TestArchive archive(format);
    archive.directory("d1/Y").symlink("X", "d1/Y/..").directory("X/victim-runtime", 0777);
    archive.symlink("d1/Y", "..");
    return archive;
}

// The same, with "X" a hard link to a link whose target text means something else beside "h".
TestArchive deferredModeThroughHardLink(TestArchive::Format format) {
    TestArchive archive = runtimeArchive(format);
    archive.directory("d1/Y").symlink("h/L", "d1/Y/..").hardlink("X", "h/L");
    archive.directory("X/victim-runtime", 0777).symlink("d1/Y", "..");
    return archive;
}

// What the tests must find unchanged: a folder's mode and modification time.
std::pair<fs::perms, fs::file_time_type> stampOf(const fs::path& folder) {
    return {fs::status(folder).permissions(), fs::last_write_time(folder)};
}

bool holdsControlCharacter(const std::string& line) {
    return std::any_of(line.begin(), line.end(),
                       [](unsigned char byte) { return byte < 0x20 || byte == 0x7f; });
}

// Looks at one level only and throws when the folder is missing. The set makes comparisons
// independent of the order in which the file system lists entries.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class JavaDownloadTest : public ::testing::Test {
protected:
    // A linux/x64 row of kVersion whose archive the test server answers at /<id>, which must
    // be new to the server.
    models::JavaDistribution row(const std::string& id, const std::string& archiveBytes,
                                 const std::string& type = "tar.gz", int status = 200) {
        // The reply path and the URL both come from the parameter, not from distribution.id, so a
        // test can change the id afterwards and the URL still leads to this reply.
        m_server.reply("GET", "/" + id, status, archiveBytes, "application/octet-stream");
        models::JavaDistribution distribution;
        distribution.id = id;
        distribution.os = "linux";
        distribution.arch = "x64";
        distribution.javaVersion = kVersion;
        distribution.url = m_server.url("/" + id);
        // Taken over exactly the bytes that are served, even when they are garbage or cut short.
        // Verification therefore passes unless a test replaces the digest, and failures come from
        // the later step under test.
        distribution.sha256 = core::FileVerifier::sha256Data(archiveBytes);
        distribution.archiveType = type;
        distribution.binaryPath = kBinaryPath;
        return distribution;
    }

    // Replaces the whole list, so rows from an earlier round of a loop are no longer known,
    // although their files stay on disk.
    void configure(const std::vector<models::JavaDistribution>& rows) {
        config::Config::instance().javaDistributions = rows;
    }

    // Worked out here instead of asked from the manager, so the tests also pin where runtimes are
    // placed.
    static fs::path installDir(const std::string& id) { return platform::Paths::javaDir() / id; }
    static fs::path cachedArchive(const models::JavaDistribution& distribution) {
        // The id and the type are joined with a dot, so the row "runtime-zip" of type "zip" is
        // cached as "runtime-zip.zip".
        return platform::Paths::cacheDir() / (distribution.id + "." + distribution.archiveType);
    }

    // Another runtime beside the ones the test installs, with a plain 0644 executable.
    static fs::path victimRuntimeJava() {
        const fs::path java = installDir("victim-runtime") / kBinaryPath;
        fs::create_directories(java.parent_path());
        std::ofstream(java) << "original";
        // Set explicitly so that the umask has no say. Without execute bits, a permission change
        // that reaches this file through a link shows up, just as a write shows up in the content.
        fs::permissions(java, fs::perms(0644));
        return java;
    }

    // Keeps the logged order and leaves out other levels. Comparing the whole list with one
    // message therefore also proves that no second error was logged.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> messages;
        for (const auto& line : m_log.lines()) {
            if (line.level == spdlog::level::err) {
                messages.push_back(line.message);
            }
        }
        return messages;
    }

    // Holds the first argument of each statusMessage signal since the spy was last cleared, in the
    // order of emission.
    QStringList statuses() const {
        QStringList texts;
        for (const auto& arguments : m_statusSpy) {
            texts << arguments.at(0).toString();
        }
        return texts;
    }

    test::TempDataDir m_data;
    test::TempDir m_emptyFolder;
    test::LogCapture m_log;
    test::TestHttpServer m_server;
    // No JAVA_HOME and no "which": only the real runtimes of the machine are probed.
    test::ScopedEnv m_javaHome{"JAVA_HOME", std::nullopt};
    test::ScopedEnv m_pathEnv{"PATH", m_emptyFolder.path().string()};
    test::ScopedConfig m_savedConfig;
    core::JavaManager m_manager;
    QSignalSpy m_statusSpy{&m_manager, &core::JavaManager::statusMessage};
    QSignalSpy m_progressSpy{&m_manager, &core::JavaManager::downloadProgress};
};

TEST_F(JavaDownloadTest, DownloadsVerifiesAndUnpacksARuntime) {
    const struct {
        const char* id;
        const char* type;
        TestArchive::Format format;
    } archives[] = {{"runtime-tar.gz", "tar.gz", TestArchive::Format::TarGz},
                    {"runtime-zip", "zip", TestArchive::Format::Zip},
                    {"runtime-streamed-zip", "zip", TestArchive::Format::StreamedZip}};
    for (const auto& [id, type, format] : archives) {
        SCOPED_TRACE(id);
        m_statusSpy.clear();
        m_progressSpy.clear();
        const std::string bytes = runtimeArchive(format).bytes();
        const auto distribution = row(id, bytes, type);
        configure({distribution});
        const fs::path java = installDir(distribution.id) / kBinaryPath;

        EXPECT_EQ(m_manager.ensureJava(kVersion), java);
        EXPECT_EQ(fs::status(java).permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(fs::status(installDir(distribution.id) / "jdk/lib/modules").permissions() &
                      fs::perms::all,
                  fs::perms(0644));
        EXPECT_EQ(core::JavaManager::getJavaMajorVersion(java), kVersion);
        EXPECT_FALSE(fs::exists(cachedArchive(distribution)));
        EXPECT_EQ(statuses(), QStringList({"Downloading Java 93...", "Verifying Java archive...",
                                           "Extracting Java..."}));
        ASSERT_FALSE(m_progressSpy.isEmpty());
        EXPECT_EQ(m_progressSpy.last().at(0).toLongLong(), static_cast<qint64>(bytes.size()));
        EXPECT_TRUE(m_log.has(spdlog::level::info, "Java " + distribution.id + " installed to " +
                                                       installDir(distribution.id).string()));
        EXPECT_TRUE(m_log.has(spdlog::level::info, "Java 93 ready at " + java.string()));

        const std::size_t requests = m_server.requestCount();
        EXPECT_EQ(m_manager.ensureJava(kVersion), java);
        EXPECT_EQ(m_server.requestCount(), requests);
        EXPECT_TRUE(m_log.has(spdlog::level::info, "Found local Java 93: " + java.string()));
    }
}

// A runtime archive is stored as the server sends it, whatever encoding it is labelled with: a
// real .tar.gz labelled gzip installs, and a small answer that would inflate fills no disk.
TEST_F(JavaDownloadTest, ArchiveIsStoredAsSentWhateverItsContentEncoding) {
    const std::string runtime = runtimeArchive(TestArchive::Format::TarGz).bytes();
    const struct {
        const char* name;
        std::string body;
        const char* encoding;
        bool installs;
    } cases[] = {
        {"runtime labelled gzip", runtime, "gzip", true},
        {"runtime labelled gzip twice", runtime, "gzip, gzip", true},
        {"64 MiB of zeros as gzip, labelled gzip",
         TestArchive::gzipped(std::string(1 << 20, '\0'), 64), "gzip", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        m_log.clear();
        auto distribution = row("encoded-" + std::to_string(i), runtime);
        distribution.url = m_server.url("/served-" + std::to_string(i));
        test::replyEncoded(m_server, "GET", "/served-" + std::to_string(i), c.body, c.encoding);
        configure({distribution});
        std::uintmax_t largestOnDisk = 0;
        const auto watch = QObject::connect(&m_manager, &core::JavaManager::downloadProgress, [&] {
            std::error_code ignored;
            const auto size = fs::file_size(cachedArchive(distribution), ignored);
            largestOnDisk = std::max(largestOnDisk, ignored ? 0 : size);
        });

        const fs::path java = m_manager.ensureJava(kVersion);
        QObject::disconnect(watch);
        EXPECT_LE(largestOnDisk, c.body.size());
        EXPECT_FALSE(m_server.requestsTo("/served-" + std::to_string(i))
                         .front()
                         .hasHeader("Accept-Encoding"));
        if (c.installs) {
            EXPECT_EQ(java, installDir(distribution.id) / kBinaryPath);
        } else {
            EXPECT_EQ(java, fs::path());
            EXPECT_TRUE(m_log.has(spdlog::level::err, "Java archive SHA-256 verification failed"));
            EXPECT_FALSE(fs::exists(cachedArchive(distribution)));
        }
    }
}

TEST_F(JavaDownloadTest, ArchivePastTheBoundIsNotDownloaded) {
    auto distribution = row("huge", runtimeArchive(TestArchive::Format::TarGz).bytes());
    distribution.url = m_server.url("/huge.tar.gz");
    test::replyCutOff(m_server, "/huge.tar.gz", std::string(64 * 1024, 'h'), (1u << 30) + 1);

    EXPECT_FALSE(m_manager.downloadJava(distribution));
    EXPECT_EQ(errorLines(),
              (std::vector<std::string>{
                  "Download " + distribution.url + " failed: Answer larger than 1073741824 bytes",
                  "Failed to download Java: Answer larger than 1073741824 bytes"}));
    EXPECT_FALSE(fs::exists(cachedArchive(distribution)));
    EXPECT_FALSE(fs::exists(installDir("huge")));
}

TEST_F(JavaDownloadTest, EmptyDigestIsRefusedBeforeTheDownload) {
    auto distribution = row("unchecked", runtimeArchive(TestArchive::Format::TarGz).bytes());
    distribution.sha256.clear();
    configure({distribution});

    // ensureJava reports failure as an empty path, whereas downloadJava returns false.
    EXPECT_EQ(m_manager.ensureJava(kVersion), fs::path());
    EXPECT_EQ(errorLines(),
              std::vector<std::string>{
                  "Refusing Java distribution unchecked: no SHA-256 digest configured"});
    EXPECT_EQ(m_server.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(cachedArchive(distribution)));
    EXPECT_FALSE(fs::exists(installDir("unchecked")));
    // ensureJava announces the download before the row's digest is looked at, so this one status
    // appears although nothing is requested.
    EXPECT_EQ(statuses(), QStringList({"Downloading Java 93..."}));
}

TEST_F(JavaDownloadTest, RowWhoseIdIsNotOneFolderNameIsNeverFetched) {
    // A failed unpack removes the install folder, which for these ids would be the whole java
    // folder, the data folder or a place outside it.
    const fs::path installed = installDir("installed") / kBinaryPath;
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "java";
    const fs::path outside = m_emptyFolder.path() / "outside";
    // Each id, and how the refusal shows it.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"a/b", "a/b"},
        {outside.string(), outside.string()},
        {std::string("nul\0id", 6), "nul\\x00id"},
        {"line\n/break", "line\\n/break"}};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        m_log.clear();
        auto distribution = row("bad-id-" + std::to_string(i), "not an archive");
        distribution.id = ids[i].first;

        EXPECT_FALSE(m_manager.downloadJava(distribution));
        EXPECT_EQ(errorLines(),
                  std::vector<std::string>{"Refusing Java distribution \"" + ids[i].second +
                                           "\": its id is not a plain folder name"});
        EXPECT_EQ(m_server.requestCount(), 0u);
        EXPECT_EQ(test::readFile(installed), "java");
        EXPECT_EQ(namesIn(platform::Paths::javaDir()), std::set<std::string>{"installed"});
        EXPECT_TRUE(namesIn(platform::Paths::cacheDir()).empty());
        EXPECT_FALSE(fs::exists(outside));
    }
}

TEST_F(JavaDownloadTest, HttpErrorKeepsTheErrorBodyInTheCache) {
    // The digest is computed from the error body and would match, so the 404 status alone makes
    // this fail.
    const auto distribution = row("missing", "no such runtime", "tar.gz", 404);

    EXPECT_FALSE(m_manager.downloadJava(distribution));
    EXPECT_TRUE(m_log.has(spdlog::level::err, "Failed to download Java: "));
    EXPECT_EQ(test::readFile(cachedArchive(distribution)), "no such runtime");
    EXPECT_FALSE(fs::exists(installDir("missing")));
}

TEST_F(JavaDownloadTest, DigestMismatchRemovesTheArchive) {
    auto distribution = row("tampered", runtimeArchive(TestArchive::Format::TarGz).bytes());
    // A well-formed digest of other data, so the row passes the check for an empty digest and
    // fails only in the comparison after the download.
    distribution.sha256 = core::FileVerifier::sha256Data("something else");

    EXPECT_FALSE(m_manager.downloadJava(distribution));
    EXPECT_TRUE(m_log.has(spdlog::level::err, "Java archive SHA-256 verification failed"));
    EXPECT_TRUE(m_log.mentions("Hash mismatch for "));
    EXPECT_FALSE(fs::exists(cachedArchive(distribution)));
    EXPECT_FALSE(fs::exists(installDir("tampered")));
    // "Extracting Java..." is absent, so unpacking was never started. "Downloading Java 93..." is
    // absent because downloadJava is called directly and ensureJava is what sends it.
    EXPECT_EQ(statuses(), QStringList({"Verifying Java archive..."}));
}

TEST_F(JavaDownloadTest, UnopenableArchiveRemovesTheInstallAndKeepsTheArchive) {
    const std::string garbage = "this is not an archive of any kind\n";
    // The digest matches the garbage, so verification passes and the failure comes from opening
    // the archive.
    const auto distribution = row("garbage", garbage);
    fs::create_directories(installDir("garbage"));
    // The install folder already exists with a file in it. A failed unpacking removes the folder
    // as a whole, including what was there before.
    std::ofstream(installDir("garbage") / "left-over") << "old";

    EXPECT_FALSE(m_manager.downloadJava(distribution));
    EXPECT_TRUE(
        m_log.mentions("Cannot open archive " + cachedArchive(distribution).string() + ": "));
    EXPECT_TRUE(m_log.has(spdlog::level::err, "Failed to extract Java archive"));
    EXPECT_FALSE(fs::exists(installDir("garbage")));
    // Unlike a digest mismatch, a failed extraction leaves the archive in the cache.
    EXPECT_EQ(test::readFile(cachedArchive(distribution)), garbage);
}

// The executable is written before the cut, yet a runtime missing the rest is not one.
TEST_F(JavaDownloadTest, TruncatedStreamFailsTheUnpackingAndRemovesTheInstall) {
    std::string bytes = runtimeArchive(TestArchive::Format::TarGz)
                            .file("jdk/lib/large", test::randomBytes(512 * 1024))
                            .bytes();
    bytes.resize(bytes.size() / 2);
    auto distribution = row("truncated", bytes);
    configure({distribution});

    EXPECT_EQ(m_manager.ensureJava(kVersion), fs::path());
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors.front().starts_with("extract write error: ")) << errors.front();
    EXPECT_EQ(errors.back(), "Failed to extract Java archive");
    EXPECT_FALSE(fs::exists(installDir("truncated")));
    EXPECT_EQ(test::readFile(cachedArchive(distribution)), bytes);
    EXPECT_FALSE(m_log.mentions("Java 93 ready at "));
}

TEST_F(JavaDownloadTest, FullDiskFailsTheUnpackingAndRemovesTheInstall) {
    // The executable unpacks to 1 MiB but compresses to a few KiB, so only the unpacking meets
    // the child's file size limit, which makes the disk writer answer "Write failed".
    const std::string padded = kJavaScript + std::string(1 << 20, '#') + "\n";
    TestArchive archive(TestArchive::Format::TarGz);
    archive.directory("jdk/").directory("jdk/bin/").file(kBinaryPath, padded);
    const std::string bytes = archive.bytes();
    const auto distribution = row("full-disk", bytes);
    ASSERT_LT(bytes.size(), kFileSizeLimit);

    const int failures = test::runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kFileSizeLimit, kFileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 8;
        }
        const bool unpacked = m_manager.downloadJava(distribution);
        const bool writeErrorLogged =
            m_log.has(spdlog::level::err, "extract write error: Write failed") &&
            m_log.has(spdlog::level::err, "Failed to extract Java archive");
        return (unpacked ? 1 : 0) | (writeErrorLogged ? 0 : 2) |
               (m_log.mentions("installed to") ? 4 : 0);
    });
    EXPECT_EQ(failures, 0) << "1: reported as unpacked, 2: no write error logged, "
                              "4: logged as installed, 8: no limit";
    EXPECT_FALSE(fs::exists(installDir("full-disk")));
    EXPECT_TRUE(test::readFile(cachedArchive(distribution)) == bytes);
    EXPECT_FALSE(m_manager.findLocalJava(kVersion));
}

TEST_F(JavaDownloadTest, BinaryPathThatDoesNotMatchTheLayoutFails) {
    auto distribution = row("misplaced", runtimeArchive(TestArchive::Format::TarGz).bytes());
    // Still a path inside the install folder, so it is not refused as leaving it. It simply names
    // a file that the archive does not contain.
    distribution.binaryPath = "jdk-21/bin/java";
    configure({distribution});
    const fs::path expected = installDir("misplaced") / "jdk-21/bin/java";

    EXPECT_EQ(m_manager.ensureJava(kVersion), fs::path());
    EXPECT_TRUE(
        m_log.has(spdlog::level::err,
                  "Java binary not found at expected path after extraction: " + expected.string()));
    // The unpacking itself succeeded, so the installed files stay in place although ensureJava
    // fails.
    EXPECT_TRUE(fs::exists(installDir("misplaced") / kBinaryPath));
}

TEST_F(JavaDownloadTest, FirstMatchingRowIsDownloaded) {
    const std::string bytes = runtimeArchive(TestArchive::Format::TarGz).bytes();
    // Both rows match and serve the same bytes, so only the install folder and the request log can
    // tell which one was used.
    configure({row("first", bytes), row("second", bytes)});

    EXPECT_EQ(m_manager.ensureJava(kVersion), installDir("first") / kBinaryPath);
    EXPECT_EQ(m_server.requestsTo("/first").size(), 1u);
    EXPECT_TRUE(m_server.requestsTo("/second").empty());
}

TEST_F(JavaDownloadTest, VersionWithoutRowOrSystemRuntimeFails) {
    configure({});

    EXPECT_EQ(m_manager.ensureJava(kVersion), fs::path());
    // One ensureJava call meets the absent row twice, so the exact count is two.
    EXPECT_EQ(m_log.count("No Java 93 distribution configured for linux/x64"), 2);
    EXPECT_TRUE(
        m_log.has(spdlog::level::info, "No local or system Java 93 found, attempting download..."));
    EXPECT_TRUE(m_log.has(spdlog::level::err,
                          "Cannot download Java 93: no distribution configured for linux/x64"));
    // The call gives up before announcing a download, unlike a row without a digest, which still
    // produces the first status.
    EXPECT_TRUE(m_statusSpy.isEmpty());
    EXPECT_EQ(m_server.requestCount(), 0u);
}

TEST_F(JavaDownloadTest, EntriesLeavingTheDestinationAreRefused) {
    // The install folder's parent holds a file and a runtime of its own, which no case may
    // change.
    const fs::path javaDir = platform::Paths::javaDir();
    const fs::path victim = javaDir / "victim";
    std::ofstream(victim) << "original";
    const fs::path victimJava = victimRuntimeJava();
    const fs::path dataDir = platform::Paths::dataDir();
    // Escaping entries carry a name of this run, so a stray file could only be this test's.
    const std::string x = m_data.root().filename().string() + "-escaped";
    ASSERT_FALSE(fs::exists("/etc/" + x));
    ASSERT_FALSE(fs::exists("/tmp/" + x));
    // Folders outside the install whose mode and time no case may change either (the java
    // folder's time changes with each install folder made and removed in it).
    const std::vector<fs::path> outsideFolders = {
        victimJava.parent_path().parent_path().parent_path(), dataDir};
    fs::permissions(javaDir, fs::perms(0700));
    for (const fs::path& folder : outsideFolders) {
        fs::permissions(folder, fs::perms(0700));
        fs::last_write_time(folder, fs::last_write_time(folder) - std::chrono::hours(24));
    }
    std::vector<std::pair<fs::perms, fs::file_time_type>> outsideStamps;
    for (const fs::path& folder : outsideFolders) {
        outsideStamps.push_back(stampOf(folder));
    }

    using Format = TestArchive::Format;
    struct Case {
        const char* name;
        std::function<TestArchive(Format)> archive;
        std::string binaryPath = kBinaryPath;
        // Zip has no hard links, and its reader takes a name ending in "/" for a folder.
        bool zipToo = true;
        // What the refusal names.
        std::string refusal = "leaves the destination";
    };
    const std::vector<Case> cases = {
        {"absolute path",
         [&](Format f) {
             return runtimeArchive(f).file("/etc/" + x, "x");
         }},
        {"absolute path beside the install",
         [&](Format f) {
             return runtimeArchive(f).file((javaDir / x).string(), "x");
         }},
        {"parent path",
         [&](Format f) {
             return runtimeArchive(f).file("../" + x, "x");
         }},
        {"parent path further in",
         [&](Format f) {
             return runtimeArchive(f).file("a/../../" + x, "x");
         }},
        {"parent path whose name could clear the screen and forge a log line",
         [&](Format f) {
             return runtimeArchive(f).file("../" + x + "\x1b[2J\n[info] Java 93 ready", "x");
         },
         kBinaryPath, true, x + "\\x1b[2J\\n[info] Java 93 ready leaves the destination"},
        {"link to an absolute folder",
         [&](Format f) {
             return runtimeArchive(f).symlink("lib", "/tmp").file("lib/" + x, "x");
         }},
        {"link up and out, then through it",
         [&](Format f) {
             return runtimeArchive(f).symlink("lib", "../..").file("lib/" + x, "x");
         }},
        {"hard link out of the destination",
         [&](Format f) { return runtimeArchive(f).hardlink("h", "../victim", "changed"); },
         kBinaryPath, false},
        {"hard link to an absolute path",
         [&](Format f) { return runtimeArchive(f).hardlink("h", victim.string(), "changed"); },
         kBinaryPath, false},
        {"links that only combine into a way out",
         [&](Format f) {
             return runtimeArchive(f).symlink("d", ".").symlink("d/e", "..").file("d/e/" + x, "x");
         }},
        {"link stored with a trailing slash",
         [&](Format f) { return TestArchive(f).symlink("jdk/", "../victim-runtime/jdk"); },
         kBinaryPath, false},
        {"link stored ending in /.",
         [&](Format f) {
             return TestArchive(f).symlink("jdk/.", "../victim-runtime/jdk");
         }},
        {"link stored with the empty name",
         [&](Format f) {
             return TestArchive(f).symlink("", "victim-runtime");
         }},
        {"link stored as .",
         [&](Format f) {
             return TestArchive(f).symlink(".", "victim-runtime");
         }},
        {"links that point out once later entries exist",
         [&](Format f) {
             return linkChainOut(f);
         }},
        {"links that point out once later entries exist, the executable inside",
         [&](Format f) {
             TestArchive archive = runtimeArchive(f);
             archive.symlink("a", "n/..").symlink("lib", "a/victim-runtime").symlink("n", ".");
             return archive;
         }},
        // libarchive's own refusal quotes the name.
        {"entry through a link whose name holds a control character",
         [&](Format f) {
             return runtimeArchive(f)
                 .directory("real/")
                 .symlink("li\rnk", "real")
                 .file("li\rnk/" + x, "x");
         },
         kBinaryPath, true, "/li\\rnk/" + x},
        {"folder mode applied on closing, through a link re-pointed later", deferredModeOut,
         kBinaryPath, true, "Cannot extract through symlink"},
        {"folder mode applied on closing, through a hard link to a link",
         deferredModeThroughHardLink, kBinaryPath, false, "Cannot extract through symlink"},
        {"hard link to a link whose target leads out from the new place",
         [&](Format f) {
             return runtimeArchive(f).symlink("a/b/L", "../..").hardlink("X", "a/b/L");
         },
         kBinaryPath, false},
        {"executable named outside by the row", [&](Format f) { return runtimeArchive(f); },
         "../victim-runtime/" + std::string(kBinaryPath)},
        {"executable named by an absolute path", [&](Format f) { return runtimeArchive(f); },
         victimJava.string()},
    };
    for (const auto& [type, format] :
         {std::pair{"tar.gz", Format::TarGz}, std::pair{"zip", Format::Zip}}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (format == Format::Zip && !cases[i].zipToo) {
                continue;
            }
            SCOPED_TRACE(std::string(type) + ": " + cases[i].name);
            m_log.clear();
            auto distribution = row("confined-" + std::string(type) + "-" + std::to_string(i),
                                    cases[i].archive(format).bytes(), type);
            distribution.binaryPath = cases[i].binaryPath;

            EXPECT_FALSE(m_manager.downloadJava(distribution));
            const auto messages = m_log.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& line) {
                return line.starts_with("extract header error: ") &&
                       line.find(cases[i].refusal) != std::string::npos;
            }));
            EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), holdsControlCharacter));
            EXPECT_TRUE(m_log.has(spdlog::level::err, "Failed to extract Java archive"));
            EXPECT_EQ(namesIn(javaDir), (std::set<std::string>{"victim", "victim-runtime"}));
            EXPECT_EQ(test::readFile(victim), "original");
            EXPECT_EQ(fs::hard_link_count(victim), 1u);
            EXPECT_EQ(test::readFile(victimJava), "original");
            EXPECT_EQ(fs::status(victimJava).permissions() & fs::perms::all, fs::perms(0644));
            EXPECT_EQ(namesIn(dataDir),
                      (std::set<std::string>{"cache", "instances", "java", "logs"}));
            EXPECT_FALSE(fs::exists("/etc/" + x));
            EXPECT_FALSE(fs::exists("/tmp/" + x));
            EXPECT_EQ(fs::status(javaDir).permissions(), fs::perms(0700));
            for (std::size_t k = 0; k < outsideFolders.size(); ++k) {
                EXPECT_EQ(stampOf(outsideFolders[k]), outsideStamps[k]) << outsideFolders[k];
            }
        }
    }
}

TEST_F(JavaDownloadTest, EnsureJavaHandsOutNothingOutsideTheInstall) {
    // Links in these archives lead the row's executable to another runtime's, which the old
    // unpacking accepted and then made executable and handed out unprobed.
    const fs::path victimJava = victimRuntimeJava();
    using Format = TestArchive::Format;
    // None of these archives contains an executable. The row's path could only exist by way of a
    // link, for example with "jdk" leading to victim-runtime/jdk.
    const std::vector<std::pair<const char*, std::function<TestArchive(Format)>>> archives = {
        {"link stored ending in /.",
         [](Format f) {
             return TestArchive(f).symlink("jdk/.", "../victim-runtime/jdk");
         }},
        {"link stored with the empty name",
         [](Format f) {
             return TestArchive(f).symlink("", "victim-runtime");
         }},
        {"links that point out once later entries exist", linkChainOut},
    };
    for (const auto& [type, format] :
         {std::pair{"tar.gz", Format::TarGz}, std::pair{"zip", Format::Zip}}) {
        for (std::size_t i = 0; i < archives.size(); ++i) {
            SCOPED_TRACE(std::string(type) + ": " + archives[i].first);
            const std::string id = "handed-out-" + std::string(type) + "-" + std::to_string(i);
            configure({row(id, archives[i].second(format).bytes(), type)});

            const fs::path java = m_manager.ensureJava(kVersion);
            EXPECT_EQ(java, fs::path());
            EXPECT_FALSE(fs::exists(installDir(id)));
            EXPECT_EQ(fs::status(victimJava).permissions() & fs::perms::all, fs::perms(0644));
            // The log is not cleared between rounds, so this covers the earlier ones too.
            EXPECT_FALSE(m_log.mentions("Java 93 ready at "));
        }
    }
}

TEST_F(JavaDownloadTest, LinkBetweenFilesOfTheRuntimeIsKept) {
    // The link comes before the file it points to, so it dangles when it is written and must still
    // be accepted. From legal/b, "../a/NOTICE" is legal/a/NOTICE, which stays inside.
    const std::string bytes = runtimeArchive(TestArchive::Format::TarGz)
                                  .symlink("legal/b/NOTICE", "../a/NOTICE")
                                  .file("legal/a/NOTICE", "notice")
                                  .bytes();
    const auto distribution = row("legal", bytes);

    EXPECT_TRUE(m_manager.downloadJava(distribution));
    const fs::path link = installDir("legal") / "legal/b/NOTICE";
    // The target has to keep its relative text, neither made absolute nor replaced by a copy.
    EXPECT_EQ(fs::read_symlink(link), "../a/NOTICE");
    EXPECT_EQ(test::readFile(link), "notice");
}

// Another launcher on the same data folder installs the runtime this one needs: this one waits
// for it, its events still handled, and then uses what the other installed, or installs the
// runtime itself once the other has died without finishing.
TEST_F(JavaDownloadTest, ALauncherWaitsForTheRuntimeAnotherIsInstallingAndThenUsesIt) {
    struct Case {
        std::string id;
        bool otherFinishes;
        std::size_t downloads;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"shared", true, 0, "the other's"},
        {"orphaned", false, 1, kJavaScript},
    };
    const std::string bytes = runtimeArchive(TestArchive::Format::TarGz).bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        configure({row(c.id, bytes)});
        const fs::path java = installDir(c.id) / kBinaryPath;
        test::ForkedChild other([&](test::ForkedChild& self) {
            std::error_code error;
            const auto lock =
                platform::FileLock::tryTake(platform::Paths::javaDir() / (c.id + ".lock"), error);
            self.report(lock ? 'L' : 'F');
            if (self.await() != 'g') {
                return 1;
            }
            // What its unpacking would have left.
            fs::create_directories(java.parent_path());
            std::ofstream(java) << "the other's";
            fs::permissions(java, fs::perms(0755));
            return 0;
        });
        ASSERT_EQ(other.receive(), 'L');
        bool handledWhileWaiting = false;
        const QObject step;
        QTimer::singleShot(100, &step, [&] {
            handledWhileWaiting = true;
            if (c.otherFinishes) {
                other.send('g');
                other.wait();
            } else {
                other.kill();
            }
        });

        EXPECT_EQ(m_manager.ensureJava(kVersion), java);

        EXPECT_TRUE(handledWhileWaiting);
        EXPECT_TRUE(m_log.has(spdlog::level::info,
                              "Waiting for another launcher to finish installing Java " + c.id));
        EXPECT_EQ(m_server.requestsTo("/" + c.id).size(), c.downloads);
        EXPECT_EQ(test::readFile(java), c.content);
        EXPECT_TRUE(fs::exists(platform::Paths::javaDir() / (c.id + ".lock")));
    }
}

TEST_F(JavaDownloadTest, DataDirectoryReachedThroughALinkUnpacksNormally) {
    test::TempDir real;
    // The link lies beside the temporary folder, not in it, so the test removes it itself.
    const fs::path linked = real.path().string() + "-link";
    fs::create_directory_symlink(real.path(), linked);
    test::ScopedEnv xdg("XDG_DATA_HOME", linked.string());
    // Has to follow the change of XDG_DATA_HOME, so that the java and cache folders are set up
    // below the link.
    platform::Paths::init();
    // The link entry makes the unpacking judge a ".." target while a folder above the destination
    // is itself a link, which must not count as leaving it.
    const std::string bytes =
        runtimeArchive(TestArchive::Format::TarGz).symlink("legal/b/NOTICE", "../a/NOTICE").bytes();
    configure({row("linked", bytes)});

    const fs::path java = m_manager.ensureJava(kVersion);
    // Removes only the link and not the folder behind it, so the file can still be checked through
    // the real path.
    fs::remove(linked);
    // The returned path keeps the spelling with the link instead of the resolved folder.
    EXPECT_EQ(java, linked / "didoraruruz/java/linked" / kBinaryPath);
    EXPECT_TRUE(fs::exists(real.path() / "didoraruruz/java/linked" / kBinaryPath));
}

} // namespace
