/*
 * Kills a real install process at chosen moments and checks that each pack file is then wholly the
 * old or wholly the new version, and that the next install finishes the job. The test binary
 * starts itself again with kChildFlag; main sends that run to runInstallChild, which installs from
 * the CrashPackServer living in the parent. The parent knows the child's progress from outside: by
 * the count of answered file requests and by inode changes in the instance directory. Two
 * undisturbed installs come first, to lay down the files and time an update.
 */
#include "core/FileVerifier.h"
#include "core/PackInstaller.h"
#include "platform/Paths.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace qel;
using platform::Paths;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChildFlag = "--install-child";
constexpr const char* kServerId = "crash";
constexpr int kFileCount = 400;
constexpr std::size_t kFileSize = 1024;

// 1 gives mods/m1.dat and 2 gives config/sub/c2.dat. The index must stay the last number before
// .dat, as the server's route reads it back.
std::string filePath(int index) {
    return (index % 2 ? "mods/m" : "config/sub/c") + std::to_string(index) + ".dat";
}

// Every version of a file has the same size, so only the content tells them apart.
std::string fileContent(int version, int index) {
    // Version 3 starts with "version 3 of" and is filled up with 'd' to 1024 bytes, so a file
    // mixed from two neighbouring versions equals neither of them.
    std::string content = "version " + std::to_string(version) + " of " + filePath(index) + "\n";
    content.resize(kFileSize, static_cast<char>('a' + version % 26));
    return content;
}

// Child mode: one install of the published pack into the data directory of XDG_DATA_HOME;
// the exit code tells completed (0) from failed (1).
int runInstallChild(int argc, char** argv, const std::string& manifestUrl) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Paths::init();
    core::PackInstaller installer;
    QObject::connect(&installer, &core::PackInstaller::installCompleted, &app,
                     [&] { app.exit(0); });
    QObject::connect(&installer, &core::PackInstaller::installFailed, &app, [&] { app.exit(1); });
    models::ServerInfo entry;
    entry.id = kServerId;
    entry.packManifestUrl = manifestUrl;
    // install can emit its result before it returns, and exit has no effect before exec runs, so
    // the install starts from inside the event loop.
    QTimer::singleShot(0, &installer, [&] { installer.install(entry, ""); });
    return app.exec();
}

// Serves version `version` of the pack and counts the file requests it has answered.
class CrashPackServer {
public:
    CrashPackServer() {
        m_server.on("GET", "/manifest.json", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(manifestJson(), "application/json");
        });
        // Every file name ends in its index.
        m_server.on("GET", R"(/files/.*?(\d+)\.dat)",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        // The lazy .*? leaves all the digits to the group: mods/m123.dat gives
                        // 123, where a greedy .* would leave just 3.
                        const int index = std::stoi(request.matches[1]);
                        response.set_content(fileContent(m_version, index),
                                             "application/octet-stream");
                        // Counted when the body is set, before it travels, so a count of 1 does
                        // not mean that the child has the file yet.
                        ++m_served;
                    });
    }

    // To be called while no child runs. Setting the count back to 0 makes afterFiles refer to the
    // requests of the coming install alone.
    void publish(int version) {
        m_version = version;
        m_served = 0;
    }
    int served() const { return m_served; }
    std::string manifestUrl() const { return m_server.url("/manifest.json"); }

private:
    std::string manifestJson() const {
        nlohmann::json files = nlohmann::json::array();
        for (int index = 0; index < kFileCount; ++index) {
            files.push_back(
                {{"path", filePath(index)},
                 {"sha256", core::FileVerifier::sha256Data(fileContent(m_version, index))},
                 {"size", kFileSize}});
        }
        return nlohmann::json{{"pack_id", "crash-pack"},
                              {"version", std::to_string(m_version.load())},
                              {"base_url", m_server.url("/files/")},
                              {"files", files}}
            .dump();
    }

    test::TestHttpServer m_server;
    std::atomic<int> m_version{0};
    std::atomic<int> m_served{0};
};

// Where to kill the child: once the server has answered `afterFiles` file requests, or once the
// apply has replaced the first file, and then `delayUs` later.
struct KillPoint {
    std::string name;
    // Not looked at when atApply is set. With 0 and atApply false the wait is over at once, so
    // delayUs counts from the start of the child.
    int afterFiles;
    bool atApply;
    int delayUs;
};

using Clock = std::chrono::steady_clock;

// Identity of whatever stands at the path now; a rename over it gives a new one.
ino_t inodeAt(const fs::path& path) {
    struct stat info {};
    // A missing path gives 0, so a file that appears for the first time or is moved away also
    // counts as changed.
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class PackInstallCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_child.setProgram(QCoreApplication::applicationFilePath());
        m_child.setArguments({kChildFlag, QString::fromStdString(m_pack.manifestUrl())});
        m_child.setStandardOutputFile(QProcess::nullDevice());
        m_child.setStandardErrorFile(QProcess::nullDevice());
        std::vector<std::string> paths;
        for (int index = 0; index < kFileCount; ++index) {
            paths.push_back(filePath(index));
        }
        // Expects the apply to go through the paths in sorted order. As text, config/sub/c0.dat
        // comes first and mods/m99.dat last, after mods/m399.dat.
        std::sort(paths.begin(), paths.end());
        const fs::path instance = Paths::instanceDir(kServerId);
        m_firstApplied = instance / paths.front();
        m_lastApplied = instance / paths.back();
    }

    void startChild() {
        m_child.start();
        ASSERT_TRUE(m_child.waitForStarted(5000));
    }

    bool childRunning() {
        // No event loop runs in the parent, so waitForFinished(0) is what lets QProcess notice the
        // exit. It also returns false for a process that is not running, hence the look at the
        // state.
        return !m_child.waitForFinished(0) && m_child.state() != QProcess::NotRunning;
    }

    struct RunTimes {
        int runUs = 0;
        int applyUs = 0; // from the first replaced file to the last, as seen from outside
    };

    // Runs the child to its end and times it by polling without a pause. With the first file seen
    // replaced 200000 us after the start and the last at 230000, applyUs is about 30000. If either
    // replacement goes unseen, it stays 0.
    RunTimes installToCompletion() {
        const ino_t firstBefore = inodeAt(m_firstApplied);
        const ino_t lastBefore = inodeAt(m_lastApplied);
        const Clock::time_point start = Clock::now();
        std::optional<Clock::time_point> firstReplaced;
        std::optional<Clock::time_point> lastReplaced;
        startChild();
        while (childRunning()) {
            if (!firstReplaced && inodeAt(m_firstApplied) != firstBefore) {
                firstReplaced = Clock::now();
            }
            if (!lastReplaced && inodeAt(m_lastApplied) != lastBefore) {
                lastReplaced = Clock::now();
            }
        }
        EXPECT_EQ(m_child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_child.exitCode(), 0);
        RunTimes times{microsSince(start), 0};
        if (firstReplaced && lastReplaced) {
            times.applyUs = microsSince(*firstReplaced) - microsSince(*lastReplaced);
        }
        return times;
    }

    static int microsSince(Clock::time_point then) {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - then).count());
    }

    // Both waits spin, since a sleep could overshoot a delay of a few microseconds. A child that
    // ends before its point is reached leaves a finished install, which the checks after the kill
    // accept too.
    void killAt(const KillPoint& point) {
        const ino_t firstBefore = inodeAt(m_firstApplied);
        startChild();
        while (childRunning() && (point.atApply ? inodeAt(m_firstApplied) == firstBefore
                                                : m_pack.served() < point.afterFiles)) {
        }
        const auto deadline = Clock::now() + std::chrono::microseconds(point.delayUs);
        while (Clock::now() < deadline) {
        }
        // SIGKILL gives the child no chance to tidy up. Waiting for its end keeps it from still
        // writing while the census reads.
        m_child.kill();
        m_child.waitForFinished(5000);
    }

    struct Census {
        int oldFiles = 0;
        int newFiles = 0;
        std::vector<std::string> broken;
    };

    Census census(int oldVersion, int newVersion) const {
        Census result;
        for (int index = 0; index < kFileCount; ++index) {
            const fs::path path = Paths::instanceDir(kServerId) / filePath(index);
            // The marker cannot equal a content of 1024 bytes, so a missing file is counted as
            // broken.
            const std::string content = fs::exists(path) ? test::readFile(path) : "<missing>";
            if (content == fileContent(oldVersion, index)) {
                ++result.oldFiles;
            } else if (content == fileContent(newVersion, index)) {
                ++result.newFiles;
            } else {
                result.broken.push_back(filePath(index) + ": " + content.substr(0, 20));
            }
        }
        return result;
    }

    // The local manifest is written in one step, so it is always one whole version.
    std::string localManifestVersion() const {
        const fs::path path = Paths::instanceManifestPath(kServerId);
        if (!fs::exists(path)) {
            return "none";
        }
        try {
            return nlohmann::json::parse(test::readFile(path)).at("version").get<std::string>();
        } catch (const std::exception& error) {
            return std::string("unreadable: ") + error.what();
        }
    }

    // Members are destroyed from the last up: the child process goes before the server it talks to
    // and the data directory it writes in.
    test::TempDataDir m_data; // the child inherits its XDG_DATA_HOME
    CrashPackServer m_pack;
    QProcess m_child;
    fs::path m_firstApplied;
    fs::path m_lastApplied;
};

TEST_F(PackInstallCrashTest, EveryPackFileIsOldOrNewAfterAKillAndTheNextInstallFinishes) {
    m_pack.publish(1);
    installToCompletion();
    m_pack.publish(2);
    // Unlike the first run, this one replaces existing files, as the killed runs will, so its
    // times are the ones used.
    const RunTimes times = installToCompletion();
    std::cout << "[ timing  ] install " << times.runUs << " us, apply " << times.applyUs
              << " us for " << kFileCount << " files\n";

    // Seeded anew on each run; the trace and the printed line carry the delay needed to repeat a
    // failing point.
    std::mt19937 random(std::random_device{}());
    std::vector<KillPoint> points = {
        {"first download", 1, false, 0},
        {"half the downloads", kFileCount / 2, false, 0},
    };
    // With an apply of 30000 us, 35 percent kills 10500 us after the first replacement is seen.
    for (const int percent : {0, 15, 35, 55, 75, 95}) {
        points.push_back(
            {"apply at " + std::to_string(percent) + "%", 0, true, times.applyUs * percent / 100});
    }
    for (int round = 0; round < 2; ++round) {
        points.push_back(
            {"random", 0, false, std::uniform_int_distribution<int>(0, times.runUs)(random)});
    }

    int version = 2;
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name + " +" + std::to_string(point.delayUs) + " us");
        // Each round ends with a full install, so the next starts with version - 1 in every file:
        // the first round puts 3 over 2, the tenth 12 over 11.
        m_pack.publish(++version);
        killAt(point);

        const Census afterKill = census(version - 1, version);
        EXPECT_TRUE(afterKill.broken.empty())
            << afterKill.broken.size() << " files, first " << afterKill.broken.front();
        const std::string manifest = localManifestVersion();
        EXPECT_TRUE(manifest == std::to_string(version - 1) || manifest == std::to_string(version))
            << manifest;
        std::cout << "[ killed  ] " << point.name << " +" << point.delayUs
                  << " us: " << afterKill.oldFiles << " old, " << afterKill.newFiles << " new\n";

        installToCompletion();
        const Census afterRerun = census(version - 1, version);
        EXPECT_EQ(afterRerun.newFiles, kFileCount);
        EXPECT_EQ(localManifestVersion(), std::to_string(version));
    }
}

} // namespace

int main(int argc, char** argv) {
    // Decided before GoogleTest sees the arguments, so the child installs and leaves without
    // running tests.
    if (argc >= 3 && std::string(argv[1]) == kChildFlag) {
        return runInstallChild(argc, argv, argv[2]);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
