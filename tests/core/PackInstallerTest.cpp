/*
 * Runs PackInstaller against the fixture's HTTP server and checks what ends up on disk, in the log
 * and in the signals. Typically a test publishes a set of files, installs them, then publishes
 * again or disturbs staging, the instance or the local manifest, and installs once more to see
 * what was fetched, kept or removed. Server, pack and log are shared by the steps of one test, so
 * loops over cases often delete the instance or clear requests and log lines before the next case.
 * An outcome can arrive inside install() or later through the event loop, which decides whether a
 * test reads its spies at once or waits.
 */
#include "core/PackInstaller.h"

#include "platform/Paths.h"
#include "support/ForkedChild.h"
#include "support/LineHook.h"
#include "support/PackInstallerFixture.h"
#include "support/PlayersFolder.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <utility>

using namespace qel;
using core::PackInstaller;
using platform::Paths;
using test::FileMap;
using test::filesBelow;
using test::LineHook;
using test::plantBeforeTheApply;
using test::PlayersFolder;
namespace fs = std::filesystem;

namespace {

// Manifests are compared as parsed models, so key order and spacing do not count. Malformed text
// throws, which fails the test.
models::PackManifest asManifest(const std::string& json) {
    return nlohmann::json::parse(json).get<models::PackManifest>();
}

class PackInstallerTest : public test::PackInstallerFixture {};

TEST_F(PackInstallerTest, InstallsDownloadsIntoPlaceWithTheRelayedProgress) {
    publish({{"mods/a.jar", "jar"}, {"config/x.toml", "x = 1"}});
    PackInstaller installer;
    QSignalSpy progress(&installer, &PackInstaller::progressUpdated);
    ASSERT_TRUE(installAndWait(installer, serverEntry()));

    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "jar");
    EXPECT_EQ(test::readFile(instance() / "config/x.toml"), "x = 1");
    // Staging is gone after a success; it outlives an install only when that install did not
    // finish.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(asManifest(localManifest()), asManifest(pack->manifestJson()));
    ASSERT_GT(progress.size(), 0);
    // How many updates arrive is left open. Only the last one has to report both files done.
    const auto last = qvariant_cast<network::DownloadProgress>(progress.last().at(0));
    EXPECT_EQ(last.totalFiles, 2);
    EXPECT_EQ(last.completedFiles, 2);
    EXPECT_TRUE(log.has(spdlog::level::info, "Starting install for server: Survival (survival)"));
    EXPECT_TRUE(log.has(spdlog::level::info, "Need to download 2 files for survival"));
    EXPECT_TRUE(log.has(spdlog::level::info, "Install completed for survival"));
}

TEST_F(PackInstallerTest, ACompletionReceiverMayStartTheNextInstall) {
    publish({{"mods/a.jar", "first"}});
    PackInstaller installer;
    QSignalSpy completed(&installer, &PackInstaller::installCompleted);
    bool startedAgain = false;
    // The lambda runs inside the emission of installCompleted, so the installer has to be idle
    // before it emits. Were it still marked as running, the nested install would be refused and
    // the spy would stay at one signal.
    QObject::connect(&installer, &PackInstaller::installCompleted, [&] {
        // Without the flag the second completion would start a third install, and so on.
        if (!startedAgain) {
            startedAgain = true;
            publish({{"mods/a.jar", "second"}});
            installer.install(serverEntry(), kToken);
        }
    });
    installer.install(serverEntry(), kToken);
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed.size() == 2; }, kWaitMs));
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "second");
}

TEST_F(PackInstallerTest, SecondInstallWhileOneRunsIsRefusedSilently) {
    publish({{"mods/a.jar", "jar"}});
    // The held download keeps the first install running until releaseStalls(), so the second call
    // is certain to meet a busy installer.
    stallFile("mods/a.jar");
    PackInstaller installer;
    QSignalSpy completed(&installer, &PackInstaller::installCompleted);
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    EXPECT_TRUE(installer.install(serverEntry(), kToken));
    // The refusal shows only in the return value and a warning. A failed signal here would carry
    // the same server id as the running install and look like its end.
    EXPECT_FALSE(installer.install(serverEntry(), kToken));
    EXPECT_TRUE(log.has(spdlog::level::warn, "PackInstaller already running"));
    EXPECT_EQ(log.count("Starting install for server: Survival (survival)"), 1);
    EXPECT_EQ(completed.size() + failed.size(), 0);

    server.releaseStalls();
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed.size() == 1; }, kWaitMs));
    // Checked again at the end, since a refusal reported late would only reach the spy once events
    // are processed.
    EXPECT_EQ(failed.size(), 0);
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "jar");
}

TEST_F(PackInstallerTest, FailedManifestFetchEndsTheInstallSoTheNextIsAccepted) {
    publish({{"a.txt", "a"}});
    PackInstaller installer;
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    installer.install(serverEntry("/missing.json"), kToken);
    ASSERT_EQ(failed.size(), 1); // before install returned
    EXPECT_EQ(failed[0][0].toString(), "survival");
    EXPECT_EQ(failed[0][1].toString(), "Failed to fetch manifest");
    // Succeeds only if the failure path also cleared the running state.
    EXPECT_TRUE(installAndWait(installer, serverEntry()));
}

TEST_F(PackInstallerTest, RefusesAnInvalidServerIdWithoutWritingAnything) {
    publish({{"a.txt", "a"}});
    // Each id would lead somewhere other than a folder directly below the instances folder: ".."
    // to its parent, "a/b" one level deeper, "." to the folder itself.
    for (const std::string id : {"..", "a/b", "."}) {
        SCOPED_TRACE(id);
        PackInstaller installer;
        QSignalSpy failed(&installer, &PackInstaller::installFailed);
        models::ServerInfo entry = serverEntry();
        entry.id = id;
        installer.install(entry, kToken);
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed[0][0].toString().toStdString(), id);
        EXPECT_TRUE(log.mentions("Cannot install server " + id + ": "));
    }
    // is_empty throws for a path that does not exist, so the instances folder itself has to be
    // there, with nothing in it.
    EXPECT_TRUE(fs::is_empty(Paths::instancesDir()));
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(PackInstallerTest, UpToDatePackCompletesAtOnceRewritingTheManifestAndDroppingStaleFiles) {
    publish({{"mods/a.jar", "jar"}, {"mods/old.jar", "old"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    const std::size_t requestsAfterFirst = fileRequests();

    // The remaining file is unchanged, so nothing needs downloading, yet the list got shorter. The
    // manifest still has to be rewritten and the dropped file deleted on this short path.
    publish({{"mods/a.jar", "jar"}});
    QSignalSpy progress(&installer, &PackInstaller::progressUpdated);
    QSignalSpy completed(&installer, &PackInstaller::installCompleted);
    installer.install(serverEntry(), kToken);
    ASSERT_EQ(completed.size(), 1); // before install returned
    EXPECT_EQ(progress.size(), 0);
    // The server's count keeps running across installs, so an equal number means that no pack file
    // was requested again.
    EXPECT_EQ(fileRequests(), requestsAfterFirst);
    EXPECT_TRUE(log.has(spdlog::level::info, "All files up to date for survival"));
    EXPECT_EQ(asManifest(localManifest()), asManifest(pack->manifestJson()));
    EXPECT_FALSE(fs::exists(instance() / "mods/old.jar"));
    EXPECT_TRUE(
        log.has(spdlog::level::debug, "Removed orphan: " + (instance() / "mods/old.jar").string()));

    publish({});
    EXPECT_TRUE(installAndWait(installer, serverEntry())); // a pack without files
    // One line comes from the second install and one from the pack without files; the first
    // install had downloads and logged none.
    EXPECT_EQ(log.count("All files up to date for survival"), 2);
}

TEST_F(PackInstallerTest, FileUrlsAreTheBaseFollowedByThePercentEncodedPath) {
    // With this base, "mods/a b.jar" becomes "/packs" + "mods/a%20b.jar", so a slash slipped in
    // between would change the target.
    setBase("/packs"); // no trailing '/': base and path run together
    struct Case {
        std::string path;
        std::string expectedTarget;
    };
    // The slash between folders stays as it is. The é is encoded by its two UTF-8 bytes, C3 and
    // A9, and the plus becomes %2B because some servers read a bare one as a space. The last path
    // needs no encoding at all.
    const std::vector<Case> cases = {
        {"mods/a b.jar", "/packsmods/a%20b.jar"},
        {"é.txt", "/packs%C3%A9.txt"},
        {"a+b.txt", "/packsa%2Bb.txt"},
        {"x~y-z_1.txt", "/packsx~y-z_1.txt"},
    };
    FileMap files;
    for (const Case& c : cases) {
        files[c.path] = "content of " + c.path;
    }
    publish(files);
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));

    std::map<std::string, test::RecordedRequest> byTarget;
    for (const auto& request : server.requests()) {
        byTarget[request.target] = request;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Has to come before the lookups below, because operator[] would add an empty request for
        // a target that was never seen.
        ASSERT_TRUE(byTarget.contains(c.expectedTarget));
        EXPECT_EQ(byTarget[c.expectedTarget].header("Authorization"),
                  std::string("Bearer ") + kToken);
        EXPECT_EQ(test::readFile(instance() / c.path), "content of " + c.path);
    }
}

TEST_F(PackInstallerTest, FailedDownloadLeavesInstanceAndLocalManifestUntouched) {
    struct Case {
        std::string name;
        std::optional<std::string> servedB; // nullopt: 404
    };
    // The two ways a file can fail: it never arrives, or it arrives with bytes that do not match
    // the digest in the manifest.
    for (const Case& c : {Case{"not found", std::nullopt}, Case{"wrong digest", "tampered"}}) {
        SCOPED_TRACE(c.name);
        publish({{"a.txt", "one"}, {"b.txt", "two"}});
        PackInstaller installer;
        ASSERT_TRUE(installAndWait(installer, serverEntry()));
        const std::string manifestBefore = localManifest();

        // Both files change but only b.txt fails. The new a.txt arrives intact and still must not
        // reach the instance, because a pack is applied as a whole or not at all.
        publish({{"a.txt", "ONE"}, {"b.txt", "TWO"}});
        serveInstead("b.txt", c.servedB);
        QSignalSpy failed(&installer, &PackInstaller::installFailed);
        EXPECT_FALSE(installAndWait(installer, serverEntry()));
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed[0][1].toString(), "Download failed for some files");
        EXPECT_EQ(test::readFile(instance() / "a.txt"), "one");
        EXPECT_EQ(test::readFile(instance() / "b.txt"), "two");
        EXPECT_EQ(localManifest(), manifestBefore);
        // What arrived verified waits in staging for the next attempt.
        EXPECT_EQ(test::readFile(staging() / "a.txt"), "ONE");
        EXPECT_TRUE(log.has(spdlog::level::err, "Some downloads failed for survival"));
        // The next case begins with a first install again, not on top of this one's files.
        fs::remove_all(instance());
    }
}

TEST_F(PackInstallerTest, RepairWithoutLocalManifestFailsBeforeReturning) {
    PackInstaller installer;
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    installer.repair(kServerId, kToken);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0][0].toString(), "survival");
    EXPECT_EQ(failed[0][1].toString(), "No local manifest found");
    EXPECT_TRUE(log.has(spdlog::level::err, "No local manifest for survival — cannot repair"));
    // The local manifest is looked for first, so a repair without one ends before any network
    // traffic.
    EXPECT_EQ(server.requestCount(), 0u);

    publish({{"a.txt", "a"}});
    EXPECT_TRUE(installAndWait(installer, serverEntry())); // the repair left it idle
}

TEST_F(PackInstallerTest, RepairFetchesTheServersManifestAndRestoresDamagedFiles) {
    struct Case {
        std::string name;
        bool sameInstaller;
        std::string expectedManifestPath;
    };
    // An installer that has just installed the server still knows its entry and asks the entry's
    // manifest address again. A new one has only the local manifest on disk and uses the pack id
    // found there as the address.
    const std::vector<Case> cases = {
        {"entry of the last install", true, "/manifest.json"},
        {"no entry: the pack id", false, "/by-pack-id.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pack id must be an address the server answers, and a different one from the entry's,
        // so that the request shows which of the two was used.
        pack->packId = server.url("/by-pack-id.json");
        publish({{"mods/a.jar", "jar"}, {"b.txt", "b"}});
        auto installer = std::make_unique<PackInstaller>();
        ASSERT_TRUE(installAndWait(*installer, serverEntry()));
        if (!c.sameInstaller) {
            installer = std::make_unique<PackInstaller>();
        }
        // One file has wrong contents and the other is missing, the two kinds of damage a repair
        // has to notice.
        writeInstanceFile("mods/a.jar", "damaged");
        fs::remove(instance() / "b.txt");
        // Drops the requests of the install above, so the count below covers the repair alone.
        server.clearRequests();

        QSignalSpy completed(installer.get(), &PackInstaller::installCompleted);
        installer->repair(kServerId, kToken);
        ASSERT_TRUE(QTest::qWaitFor([&] { return completed.size() == 1; }, kWaitMs));
        EXPECT_EQ(server.requestsTo(c.expectedManifestPath).size(), 1u);
        EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "jar");
        EXPECT_EQ(test::readFile(instance() / "b.txt"), "b");
        // The two spaces are intended: a repair starts its install with an empty server name, even
        // when the installer remembers the entry.
        EXPECT_TRUE(log.has(spdlog::level::info, "Starting install for server:  (survival)"));
        // Otherwise the second case could match the line logged by the first.
        log.clear();
    }
}

TEST_F(PackInstallerTest, CancelDuringDownloadsSilencesTheInstallAndTheNextStartsClean) {
    publish({{"a.txt", "a"}, {"slow.bin", "slow"}});
    stallFile("slow.bin");
    PackInstaller installer;
    QSignalSpy completed(&installer, &PackInstaller::installCompleted);
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    installer.install(serverEntry(), kToken);
    // Cancelling only after a.txt is staged puts the cancel in the middle of the batch, with one
    // file finished and one still held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(staging() / "a.txt"); }, kWaitMs));
    installer.cancel();
    // Silence can only be observed for a while. qWait keeps the event loop running, so a signal
    // queued by the cancelled downloads would reach the spies in this time.
    QTest::qWait(1500);
    EXPECT_EQ(completed.size() + failed.size(), 0);
    EXPECT_FALSE(fs::exists(instance() / "a.txt"));

    // Whatever an earlier attempt left in staging must not be applied.
    std::ofstream(staging() / "leftover.txt") << "stale";
    server.releaseStalls();
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    EXPECT_EQ(test::readFile(instance() / "slow.bin"), "slow");
    EXPECT_FALSE(fs::exists(instance() / "leftover.txt"));
    // The spies cover both installs, so a single completion shows that the cancelled one stayed
    // silent even after its held download was released.
    EXPECT_EQ(completed.size(), 1);
}

TEST_F(PackInstallerTest, PlayerFilesSurviveWhileFilesDroppedFromThePackGo) {
    writeInstanceFile("options.txt", "fov: 90");
    writeInstanceFile("screenshots/1.png", "png");
    publish({{"mods/a.jar", "a"}, {"mods/b.jar", "b"}, {"config/c.toml", "c"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    // Written into a folder the pack also uses. Only files that the previous manifest listed and
    // the new one lacks are deleted, so neither this one nor the two written before the first
    // install may go.
    writeInstanceFile("config/written-by-mod.toml", "generated");

    // Compared as plain text, "config/c.toml" would seem dropped and "./config/c.toml" new, and
    // the clean-up would delete a file that was just installed.
    publish({{"mods/a.jar", "a2"}, {"./config/c.toml", "c"}});
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    EXPECT_FALSE(fs::exists(instance() / "mods/b.jar"));
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "a2");
    // Listed under another spelling, so still part of the pack.
    EXPECT_EQ(test::readFile(instance() / "config/c.toml"), "c");
    EXPECT_EQ(test::readFile(instance() / "options.txt"), "fov: 90");
    EXPECT_EQ(test::readFile(instance() / "screenshots/1.png"), "png");
    EXPECT_EQ(test::readFile(instance() / "config/written-by-mod.toml"), "generated");
    EXPECT_TRUE(fs::exists(Paths::instanceManifestPath(kServerId)));
}

} // namespace

namespace {

TEST_F(PackInstallerTest, APlantedLocalManifestNeverNamesPlayerFilesAsStale) {
    struct Case {
        std::string name;
        std::string plantedPath;
        bool completes;
    };
    // The first path names the launcher's folder directly and the install is refused. The second
    // reaches it through a link in the instance; that install completes, but the planted file must
    // not be taken for the record of the last install.
    const std::vector<Case> cases = {
        {"a pack path in the launcher's folder", ".qel/manifest.json", false},
        {"a pack path that reaches it through the player's link", "linked/manifest.json", true},
    };
    // Lists the player's world as if it were a pack file. If this were read as the previous
    // manifest, saves/world.dat would look dropped, since the new pack does not name it, and would
    // be deleted.
    const std::string planted =
        nlohmann::json{{"files", {{{"path", "saves/world.dat"}}, {{"path", "mods/a.jar"}}}}}.dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish({{"mods/a.jar", "a"}});
        PackInstaller installer;
        ASSERT_TRUE(installAndWait(installer, serverEntry()));
        writeInstanceFile("saves/world.dat", "the player's world");
        // The target is relative and resolves from the link's own folder, so it points to .qel
        // inside this instance.
        fs::create_directory_symlink(".qel", instance() / "linked");

        publish({{"mods/a.jar", "a2"}, {c.plantedPath, planted}});
        EXPECT_EQ(installAndWait(installer, serverEntry()), c.completes);
        EXPECT_EQ(test::readFile(instance() / "saves/world.dat"), "the player's world");
        // The real manifests drop nothing, as mods/a.jar is in both, so a removal could only come
        // from the planted list.
        EXPECT_FALSE(log.mentions("Removed orphan"));
        fs::remove_all(instance());
        log.clear();
    }
}

TEST_F(PackInstallerTest, AFailedSaveOfTheLocalManifestFailsTheInstallAndKeepsTheFiles) {
    publish({{"mods/a.jar", "one"}, {"mods/old.jar", "old"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    log.clear();
    const fs::path manifestPath = Paths::instanceManifestPath(kServerId);
    fs::remove(manifestPath);
    fs::create_directory(manifestPath); // the save's rename cannot replace a folder

    publish({{"mods/a.jar", "two"}});
    // The first round downloads the new a.jar and fails at the save. The second finds that file
    // already in place and fails at the same save, this time on the path without downloads.
    for (const char* path : {"after downloads", "with nothing to download"}) {
        SCOPED_TRACE(path);
        QSignalSpy failed(&installer, &PackInstaller::installFailed);
        EXPECT_FALSE(installAndWait(installer, serverEntry()));
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed[0][1].toString(), "Failed to save local manifest");
        EXPECT_TRUE(
            log.mentions("Failed to save manifest: cannot replace " + manifestPath.string()));
        EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "two");
        // An install that could not record its manifest deletes no old pack file.
        EXPECT_TRUE(fs::exists(instance() / "mods/old.jar"));
    }
    EXPECT_FALSE(log.mentions("Install completed for survival"));

    fs::remove(manifestPath);
    log.clear();
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    // The files came with the failed attempts, so once the folder is out of the way only the save
    // is left to do.
    EXPECT_TRUE(log.has(spdlog::level::info, "All files up to date for survival"));
    EXPECT_EQ(asManifest(localManifest()), asManifest(pack->manifestJson()));
}

// A file-size limit below the manifest's size stands for a full disk; the child only fetches,
// compares and saves, since nothing needs downloading.
TEST_F(PackInstallerTest, AFullDiskWhileSavingTheLocalManifestFailsTheInstall) {
    publish({{"mods/a.jar", "one"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    const std::string manifestBefore = localManifest();
    {
        // The pack is shared state with its own mutex, so the signature is changed under the lock.
        std::lock_guard lock(pack->mutex);
        // The signature lifts the manifest to more than 64 KiB, over the 16 KiB limit set below,
        // while the file list stays the same and nothing has to be downloaded.
        pack->signature = std::string(64 * 1024, 's');
    }

    // The limit is lowered in a child because an unprivileged process cannot raise a hard limit
    // again, and it would affect the tests that follow. The child reports by exit code: 2 for a
    // limit that could not be set, 3 for the wrong signals, 4 for the wrong reason or log line.
    const int code = test::runInChild([&] {
        // By default this signal ends the process. When it is ignored, the write fails with an
        // error that the installer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16 * 1024, 16 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        QSignalSpy completed(&installer, &PackInstaller::installCompleted);
        QSignalSpy failed(&installer, &PackInstaller::installFailed);
        installer.install(serverEntry(), kToken);
        if (completed.size() != 0 || failed.size() != 1) {
            return 3;
        }
        return failed[0][1].toString() == "Failed to save local manifest" &&
                       log.mentions("Failed to save manifest: cannot write ")
                   ? 0
                   : 4;
    });

    EXPECT_EQ(code, 0);
    // The old manifest must survive whole, so a failed write may not touch the file under its
    // final name.
    EXPECT_EQ(localManifest(), manifestBefore);
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "one");
    // The half-written temporary file has to be removed too. Searching for part of the name also
    // finds one with a suffix after "tmp".
    for (const auto& entry : fs::directory_iterator(instance() / ".qel")) {
        EXPECT_EQ(entry.path().filename().string().find("manifest.json.tmp"), std::string::npos);
    }
}

} // namespace

TEST_F(PackInstallerTest, TheNextAttemptFetchesOnlyWhatStagingLacksAndChecksWhatItKeeps) {
    struct Case {
        std::string name;
        FileMap secondPack;
        // Runs after the failed first attempt, when a.txt and c.txt are staged and b.txt is
        // missing.
        std::function<void()> meddle; // with staging between the attempts
        std::set<std::string> fetched;
    };
    const FileMap firstPack = {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}};
    const std::vector<Case> cases = {
        {"missing and damaged",
         firstPack,
         [this] {
             // As long as the real content, five bytes each, so a check of the size alone would
             // accept it.
             std::ofstream(staging() / "c.txt") << "GAMMA";
             // No manifest lists this file, so it must not be carried into the instance with the
             // rest.
             std::ofstream(staging() / "stray.txt") << "stale";
         },
         {"/pack/b.txt", "/pack/c.txt"}},
        {"everything staged", {{"a.txt", "alpha"}, {"c.txt", "gamma"}}, [] {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish(firstPack);
        serveInstead("b.txt", std::nullopt);
        PackInstaller installer;
        ASSERT_FALSE(installAndWait(installer, serverEntry()));
        c.meddle();
        // Also ends the 404 for b.txt. In the second case the new pack no longer lists b.txt, so
        // the two staged files are all it needs and nothing is fetched.
        publish(c.secondPack);
        server.clearRequests();

        ASSERT_TRUE(installAndWait(installer, serverEntry()));

        std::set<std::string> fetched;
        for (const auto& request : server.requests()) {
            // Leaves out the request for the manifest, which each attempt makes.
            if (request.path.starts_with("/pack")) {
                fetched.insert(request.path);
            }
        }
        EXPECT_EQ(fetched, c.fetched);
        for (const auto& [path, content] : c.secondPack) {
            EXPECT_EQ(test::readFile(instance() / path), content) << path;
        }
        EXPECT_FALSE(fs::exists(instance() / "stray.txt"));
        EXPECT_FALSE(fs::exists(instance() / "b.txt") && !c.secondPack.contains("b.txt"));
        EXPECT_FALSE(fs::exists(staging()));
        fs::remove_all(instance());
    }
}

namespace {

// symlink_status looks at the entry itself, so a link to a folder does not count; fs::is_directory
// would follow the link and say yes.
bool isRealFolder(const fs::path& path) {
    return fs::symlink_status(path).type() == fs::file_type::directory;
}

TEST_F(PackInstallerTest, AStagingFolderThatIsALinkCostsNothingBehindIt) {
    struct Case {
        std::string name;
        bool installedBefore; // then the pack is up to date
        // Gets the staging path and a folder of the player's that must come through unchanged,
        // even where a link in or at staging leads into it.
        std::function<void(const fs::path& staging, const fs::path& players)> plant;
    };
    const std::vector<Case> cases = {
        {"a link, the pack up to date", true,
         [](const fs::path& at, const fs::path& players) {
             fs::create_directory_symlink(players, at);
         }},
        {"a link, files to download", false,
         [](const fs::path& at, const fs::path& players) {
             fs::create_directory_symlink(players, at);
         }},
        {"a link to a file", false,
         [](const fs::path& at, const fs::path& players) {
             fs::create_symlink(players / "photo.jpg", at);
         }},
        {"a file", false,
         [](const fs::path& at, const fs::path&) {
             std::ofstream(at) << "x";
         }},
        {"a folder holding a link to a folder", false,
         [](const fs::path& at, const fs::path& players) {
             // Here staging is a real folder and the links lie inside it. Clearing it has to
             // remove the links themselves and never descend through them.
             fs::create_directories(at / "sub");
             fs::create_directory_symlink(players, at / "sub/photos");
             fs::create_symlink(players / "photo.jpg", at / "photo.jpg");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayersFolder players;
        publish({{"mods/a.jar", "jar"}, {"b.txt", "b"}});
        PackInstaller installer;
        // An up-to-date pack needs no staging for downloads, but its clean-up still meets the
        // link. Staging is emptied first so that the link can take its place.
        if (c.installedBefore) {
            ASSERT_TRUE(installAndWait(installer, serverEntry()));
            fs::remove_all(staging());
        }
        fs::create_directories(staging().parent_path());
        c.plant(staging(), players.path());

        EXPECT_TRUE(installAndWait(installer, serverEntry()));
        EXPECT_TRUE(players.untouched());
        EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "jar");
        EXPECT_EQ(test::readFile(instance() / "b.txt"), "b");
        // Afterwards staging is either gone or a real folder. Asking symlink_status makes a link
        // count as present even if its target is missing.
        EXPECT_TRUE(!fs::exists(fs::symlink_status(staging())) || isRealFolder(staging()));
        fs::remove_all(instance());
    }
}

TEST_F(PackInstallerTest, AStagedCopyReachedThroughALinkIsNoCopy) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& staging, const fs::path& players)> plant;
    };
    // The link is either the folder above the copy or the copy itself. Looking only at the last
    // part of the path would miss the first.
    const std::vector<Case> cases = {
        {"its folder a link",
         [](const fs::path& at, const fs::path& players) {
             fs::create_directory_symlink(players, at / "mods");
         }},
        {"the copy a link",
         [](const fs::path& at, const fs::path& players) {
             fs::create_directories(at / "mods");
             fs::create_symlink(players / "a.jar", at / "mods/a.jar");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayersFolder players;
        publish({{"mods/a.jar", "jar"}, {"b.txt", "b"}});
        fs::create_directories(staging());
        c.plant(staging(), players.path());
        server.clearRequests();

        PackInstaller installer;
        EXPECT_TRUE(installAndWait(installer, serverEntry()));
        EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "jar");
        // Moving the staged entry as it is would have put the player's link into the instance.
        EXPECT_TRUE(isRealFolder(instance() / "mods"));
        // One request shows that whatever lay behind the link was not accepted as a staged copy.
        EXPECT_EQ(server.requestsTo("/pack/mods/a.jar").size(), 1u);
        EXPECT_TRUE(players.untouched());
        fs::remove_all(instance());
    }
}

TEST_F(PackInstallerTest, AKeptCopyChangedAfterItsCheckIsFetchedAgain) {
    struct Case {
        std::string name;
        // Changes the staged file after it passed its check and before it is moved into the
        // instance.
        std::function<void(const fs::path& copy, const fs::path& players)> change;
    };
    const std::vector<Case> cases = {
        {"other bytes under the same name",
         [](const fs::path& copy, const fs::path&) {
             // The rename puts a different file of the same length under the checked name.
             std::ofstream(copy.string() + ".new") << "ALPHA";
             fs::rename(copy.string() + ".new", copy);
         }},
        {"rewritten in place",
         [](const fs::path& copy, const fs::path&) {
             const auto checked = fs::last_write_time(copy);
             // Opened for reading and writing, the file is not truncated, so it stays the same
             // file with the same five bytes of length. Only the modification time gives the
             // change away.
             std::ofstream(copy, std::ios::binary | std::ios::in | std::ios::out) << "ALPHA";
             // Set a full second ahead, so the change is visible even on a file system with coarse
             // timestamps.
             fs::last_write_time(copy, checked + std::chrono::seconds(1));
         }},
        {"a link to the player's file",
         [](const fs::path& copy, const fs::path& players) {
             fs::remove(copy);
             fs::create_symlink(players / "photo.jpg", copy);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayersFolder players;
        publish({{"a.txt", "alpha"}, {"b.txt", "beta"}});
        // The 404 makes the first attempt fail and leaves a verified a.txt in staging, which is
        // the kept copy of this test.
        serveInstead("b.txt", std::nullopt);
        PackInstaller installer;
        ASSERT_FALSE(installAndWait(installer, serverEntry()));
        ASSERT_EQ(test::readFile(staging() / "a.txt"), "alpha");

        publish({{"a.txt", "alpha"}, {"b.txt", "beta"}});
        server.clearRequests();
        QObject context;
        bool changed = false; // only the kept copy, not the one fetched again
        plantBeforeTheApply(installer, context, [&] {
            // exchange returns the old value, so the change is made once even if the hook runs
            // again after the new download. Spoiling that copy too would keep the install from
            // finishing with good contents.
            if (!std::exchange(changed, true)) {
                c.change(staging() / "a.txt", players.path());
            }
        });
        EXPECT_TRUE(installAndWait(installer, serverEntry()));
        EXPECT_EQ(test::readFile(instance() / "a.txt"), "alpha");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(instance() / "a.txt")));
        // The altered copy was noticed and replaced by a single new download.
        EXPECT_EQ(server.requestsTo("/pack/a.txt").size(), 1u);
        EXPECT_TRUE(players.untouched());
        fs::remove_all(instance());
    }
}

TEST_F(PackInstallerTest, ABatchThatFilledTheDiskKeepsNoStagedCopies) {
    // Eight files of 64 KiB make 512 KiB, twice what this disk holds, so the batch has to run out
    // of space partway.
    test::SmallDisk disk(instance(), "256k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.failure();
    }
    FileMap files;
    for (int index = 0; index < 8; ++index) {
        files["mods/m" + std::to_string(index) + ".jar"] =
            std::string(64 * 1024, static_cast<char>('a' + index));
    }
    publish(files);
    PackInstaller installer;
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    EXPECT_FALSE(installAndWait(installer, serverEntry()));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0][1].toString(), "Download failed for some files");
    EXPECT_TRUE(log.mentions("Failed to write output file: "));
    // After other failures verified copies stay for the next attempt. Here they would go on
    // filling the disk, so none may remain; an empty staging folder is fine.
    EXPECT_FALSE(fs::exists(staging()) && !filesBelow(staging()).empty());
}

// Every listed file is kept, so the apply would follow at once; a change just before it makes
// the installer fetch that file after all, as the player's token allows.
TEST_F(PackInstallerTest, AKeptCopyChangedWhenNothingElseIsFetchedComesWithTheToken) {
    publish({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    serveInstead("b.txt", std::nullopt);
    // A throwaway installer makes the failed attempt, so the one below finds its staged files on
    // disk but has no state left from that attempt.
    ASSERT_FALSE(installAndWait(*std::make_unique<PackInstaller>(), serverEntry()));
    ASSERT_EQ(test::readFile(staging() / "a.txt"), "alpha");

    publish({{"a.txt", "alpha"}});
    server.clearRequests();
    const fs::path copy = staging() / "a.txt";
    // The log line marks the moment after the staged copy was checked and before it is applied.
    // The hook depends on that text: if the message changed, the copy would stay intact and the
    // request count below would be zero.
    spdlog::default_logger()->sinks().push_back(
        std::make_shared<LineHook>("Reusing 1 verified staged files", [copy] {
            std::ofstream(copy.string() + ".new") << "ALPHA";
            fs::rename(copy.string() + ".new", copy);
        }));
    PackInstaller installer;
    EXPECT_TRUE(installAndWait(installer, serverEntry()));
    EXPECT_EQ(test::readFile(instance() / "a.txt"), "alpha");
    const auto fetched = server.requestsTo("/pack/a.txt");
    ASSERT_EQ(fetched.size(), 1u);
    // This download starts late, from a path that expected to fetch nothing, and still has to
    // carry the player's token.
    EXPECT_EQ(fetched[0].header("Authorization"), std::string("Bearer ") + kToken);
}

} // namespace
