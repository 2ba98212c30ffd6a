/*
 * Publishes a pack, installs it through PackInstaller and compares the instance, backup and
 * staging folders with what the transaction should leave. Most failures are provoked by an
 * obstacle in the instance, typically a regular file z where the pack needs a folder z, so the
 * apply breaks after other files were replaced and has to roll back. Where content cannot tell a
 * moved folder from a rebuilt one, inode numbers do. Tests that tamper with the staging folder do
 * so from a progress callback, between the last download and the apply. Tests that loop over cases
 * delete the instance after each one.
 */
#include "core/PackInstaller.h"
#include "network/DownloadProgress.h"
#include "support/LineHook.h"
#include "support/PackInstallerFixture.h"
#include "support/PlayersFolder.h"
#include "support/TempDir.h"

#include <QObject>
#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/types.h>
#include <vector>

using namespace qel;
using core::PackInstaller;
using test::FileMap;
using test::inodeAt;
using test::LineHook;
using test::plantBeforeTheApply;
using test::PlayersFolder;
namespace fs = std::filesystem;

namespace {

// Driven through the installer, which runs the transaction for every install: what it backs up,
// moves in and rolls back, and the installer's signal and lines around it.
class StagingTransactionTest : public test::PackInstallerFixture {};

TEST_F(StagingTransactionTest, UpdateKeepsOnlyThePreviousVersionOfWhatItReplacedInBackup) {
    publish({{"mods/a.jar", "old"}, {"c.txt", "c1"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));

    // Only mods/a.jar differs from the first pack, so it alone is replaced and c.txt must not
    // appear in the backup.
    publish({{"mods/a.jar", "new"}, {"c.txt", "c1"}});
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "new");
    EXPECT_EQ(test::readFile(backup() / "mods/a.jar"), "old");
    EXPECT_FALSE(fs::exists(backup() / "c.txt"));
    EXPECT_FALSE(fs::exists(staging()));

    // Now only c.txt changes. The backup must be emptied of the earlier mods/a.jar first,
    // otherwise it would mix files from two different updates.
    publish({{"mods/a.jar", "new"}, {"c.txt", "c2"}});
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    EXPECT_EQ(test::readFile(backup() / "c.txt"), "c1");
    EXPECT_FALSE(fs::exists(backup() / "mods/a.jar"));
    EXPECT_EQ(test::readFile(instance() / "c.txt"), "c2");
}

TEST_F(StagingTransactionTest, ApplyFailingOnALaterFileRestoresEveryReplacedFile) {
    publish({{"a/1.txt", "one"}, {"mods/a.jar", "old"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    const std::string manifestBefore = localManifest();
    // z/b.txt cannot be moved in while z is a regular file. The test counts on this path being
    // reached after the others, which is why new/n.txt is expected in place afterwards.
    writeInstanceFile("z", "a file where the new pack needs a folder");

    publish({{"a/1.txt", "ONE"}, {"mods/a.jar", "NEW"}, {"new/n.txt", "n"}, {"z/b.txt", "b"}});
    // Created after the first install and before the failing one, so it counts signals of the
    // second install alone.
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    EXPECT_FALSE(installAndWait(installer, serverEntry()));
    ASSERT_EQ(failed.size(), 1);
    // The second argument of the signal is the message. This wording stands for a rollback that
    // put everything back; an incomplete one has a different text.
    EXPECT_EQ(failed[0][1].toString(), "Failed to apply update (rolled back)");
    EXPECT_EQ(test::readFile(instance() / "a/1.txt"), "one");
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "old");
    // What the apply added where nothing stood stays, as the rollback replaces only.
    EXPECT_EQ(test::readFile(instance() / "new/n.txt"), "n");
    EXPECT_EQ(test::readFile(instance() / "z"), "a file where the new pack needs a folder");
    // After a full rollback the old files are back in the instance, so no backup is left over.
    EXPECT_FALSE(fs::exists(backup()));
    // The manifest must still describe the old pack. If it already named the new one, the
    // instance's record would not match the restored files.
    EXPECT_EQ(localManifest(), manifestBefore);
    EXPECT_TRUE(log.mentions("Failed to move staged file z/b.txt: "));
    EXPECT_TRUE(log.has(spdlog::level::info, "Rollback completed for survival"));

    // The next install, with the obstacle gone, brings every file up to date.
    fs::remove(instance() / "z");
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    EXPECT_EQ(test::readFile(instance() / "z/b.txt"), "b");
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "NEW");
}

TEST_F(StagingTransactionTest, FoldersNewToTheInstanceMoveIntoPlaceWhole) {
    struct Case {
        std::string name;
        FileMap installedBefore; // empty: a fresh install
        FileMap pack;
        // Checked by inode: a rename keeps the number, so an equal number before and after proves
        // that the folder itself was moved.
        std::vector<std::string> movedWhole; // staged folders that become the instance's
        // Here the inode must differ, as the files went into a folder of the instance and the
        // staged folder was not used.
        std::vector<std::string> movedFileByFile;
        // Into the staging folder once every download has arrived.
        std::function<void(const fs::path&)> plant;
        std::vector<std::string> absentAfterwards;
    };
    // In the update, mods already exists in the instance, so its files move singly while
    // mods/extra, new there, moves whole. In the last case the planted mods/empty is not part of
    // the pack: it keeps mods from moving whole, yet mods/deep below it still can.
    const std::vector<Case> cases = {
        {"a fresh install",
         {},
         {{"mods/a.jar", "a"}, {"mods/sub/b.jar", "b"}, {"config/c.toml", "c"}, {"top.txt", "t"}},
         {"mods", "config"},
         {},
         nullptr,
         {}},
        {"new folders in an update",
         {{"mods/a.jar", "old"}},
         {{"mods/a.jar", "new"}, {"mods/extra/x.jar", "x"}, {"shaders/s.zip", "s"}},
         {"mods/extra", "shaders"},
         {"mods"},
         nullptr,
         {}},
        {"a staged folder that holds more than its files",
         {},
         {{"mods/a.jar", "a"}, {"mods/deep/b.jar", "b"}},
         {"mods/deep"},
         {"mods"},
         [](const fs::path& staged) { fs::create_directories(staged / "mods/empty"); },
         {"mods/empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackInstaller installer;
        if (!c.installedBefore.empty()) {
            publish(c.installedBefore);
            ASSERT_TRUE(installAndWait(installer, serverEntry()));
        }
        publish(c.pack);
        std::map<std::string, ino_t> stagedFolders;
        // Ends the connection when it is destroyed at the end of the round. It is declared after
        // stagedFolders, which the callback writes to by reference, so the map outlives the
        // connection.
        QObject context;
        QObject::connect(&installer, &PackInstaller::progressUpdated, &context,
                         [&](const network::DownloadProgress& progress) {
                             // Earlier reports are skipped, as files are still missing then. Once
                             // the counts meet, the staging folder is complete and not yet
                             // applied; the inodes must be read now because the folder is gone
                             // after the install.
                             if (progress.completedFiles < progress.totalFiles) {
                                 return;
                             }
                             if (c.plant) {
                                 c.plant(staging());
                             }
                             for (const auto& list : {c.movedWhole, c.movedFileByFile}) {
                                 for (const std::string& folder : list) {
                                     stagedFolders[folder] = inodeAt(staging() / folder);
                                 }
                             }
                         });
        ASSERT_TRUE(installAndWait(installer, serverEntry()));

        for (const auto& [path, content] : c.pack) {
            EXPECT_EQ(test::readFile(instance() / path), content) << path;
        }
        for (const std::string& folder : c.movedWhole) {
            EXPECT_EQ(inodeAt(instance() / folder), stagedFolders[folder]) << folder;
        }
        for (const std::string& folder : c.movedFileByFile) {
            EXPECT_NE(inodeAt(instance() / folder), stagedFolders[folder]) << folder;
        }
        for (const std::string& path : c.absentAfterwards) {
            EXPECT_FALSE(fs::exists(instance() / path)) << path;
        }
        EXPECT_FALSE(fs::exists(staging()));
        // The rounds share one instance path, so without this the next case would not start as a
        // fresh install.
        fs::remove_all(instance());
    }
}

TEST_F(StagingTransactionTest, APlayersFolderWhereThePackListsAFileIsNeverMovedOrReplaced) {
    struct Case {
        std::string name;
        // Creates missing parents itself, since nothing in the first pack makes a saves folder.
        std::function<void(const fs::path&)> makeFolder; // at saves/world
    };
    const std::vector<Case> cases = {
        {"a folder",
         [](const fs::path& at) {
             fs::create_directories(at);
             std::ofstream(at / "level.dat") << "the player's world";
         }},
        {"a link to a folder",
         [](const fs::path& at) {
             fs::create_directories(at.parent_path() / "elsewhere");
             std::ofstream(at.parent_path() / "elsewhere/level.dat") << "the player's world";
             // The target is relative and is resolved from the folder holding the link, so it
             // means saves/elsewhere.
             fs::create_directory_symlink("elsewhere", at);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish({{"a.txt", "old"}});
        PackInstaller installer;
        ASSERT_TRUE(installAndWait(installer, serverEntry()));
        c.makeFolder(instance() / "saves/world");

        publish({{"a.txt", "new"}, {"saves/world", "a pack file"}});
        // A second attempt must find the folder as the first left it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A new spy for each attempt, so that exactly one signal is expected both times.
            QSignalSpy failed(&installer, &PackInstaller::installFailed);
            EXPECT_FALSE(installAndWait(installer, serverEntry()));
            ASSERT_EQ(failed.size(), 1);
            EXPECT_EQ(failed[0][1].toString(), "Failed to apply update (rolled back)");
            // For the link case this reads through the link, so it covers the link and the folder
            // behind it together.
            EXPECT_EQ(test::readFile(instance() / "saves/world/level.dat"), "the player's world");
            EXPECT_EQ(test::readFile(instance() / "a.txt"), "old");
            EXPECT_FALSE(fs::exists(backup()));
        }
        EXPECT_TRUE(log.has(spdlog::level::err, "Failed to backup " +
                                                    (instance() / "saves/world").string() +
                                                    ": Is a directory"));
        fs::remove_all(instance());
        // Both cases expect the very same error text, so a line left from the first would satisfy
        // the second.
        log.clear();
    }
}

TEST_F(StagingTransactionTest, RollbackPutsBackAPlayersLinkAtAPackPath) {
    writeInstanceFile("shared/options.txt", "fov: 90");
    // No pack was installed before, so the link is the player's own. It must come back as a link:
    // restoring a copy of its content would pass a read but cut the tie to shared/options.txt.
    fs::create_symlink("shared/options.txt", instance() / "options.txt");
    writeInstanceFile("z", "a file where the new pack needs a folder");

    publish({{"options.txt", "pack options"}, {"z/b.txt", "b"}});
    PackInstaller installer;
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    EXPECT_FALSE(installAndWait(installer, serverEntry()));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0][1].toString(), "Failed to apply update (rolled back)");
    // Stops the test if the link is gone, because read_symlink throws on anything that is not a
    // link.
    ASSERT_TRUE(fs::is_symlink(instance() / "options.txt"));
    EXPECT_EQ(fs::read_symlink(instance() / "options.txt"), "shared/options.txt");
    // Had the pack's file been written through the link, the shared file would now hold "pack
    // options".
    EXPECT_EQ(test::readFile(instance() / "options.txt"), "fov: 90");
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(StagingTransactionTest, RollbackOfTwoPackPathsReachingOneFileBringsBackTheOldest) {
    writeInstanceFile("real/a.toml", "the original");
    // linked/a.toml and real/a.toml are now one file. If each path is backed up just before its
    // file moves in, the first backup holds "the original" and the second holds "first". Restoring
    // in that same order would end with "first", so the newest backup has to go back before the
    // oldest.
    fs::create_directory_symlink("real", instance() / "linked");
    writeInstanceFile("z", "a file where the new pack needs a folder");

    publish({{"linked/a.toml", "first"}, {"real/a.toml", "second"}, {"z/b.txt", "b"}});
    PackInstaller installer;
    EXPECT_FALSE(installAndWait(installer, serverEntry()));
    EXPECT_EQ(test::readFile(instance() / "real/a.toml"), "the original");
    EXPECT_TRUE(log.has(spdlog::level::info, "Rollback completed for survival"));
}

TEST_F(StagingTransactionTest, TheApplyMovesOnlyTheListedFilesAsRegularFiles) {
    struct Case {
        std::string name;
        FileMap installedBefore;
        // Receives the staging folder and a folder outside the instance that stands for the
        // player's own files, which must not change whatever the staged links point to.
        std::function<void(const fs::path& staging, const fs::path& players)> plant;
        // Extra files and links beside the listed ones are left behind and the install succeeds; a
        // link in place of a listed file, or of a folder on its path, must make it fail.
        bool completes;
        std::vector<std::string> absentAfterwards;
    };
    const FileMap pack = {{"mods/a.jar", "jar"}, {"mods/sub/b.jar", "b"}, {"c.txt", "c"}};
    const std::vector<Case> cases = {
        {"an unlisted file in a fresh folder",
         {},
         [](const fs::path& at, const fs::path&) {
             std::ofstream(at / "mods/sub/unlisted.jar") << "unlisted";
             std::ofstream(at / "unlisted.txt") << "unlisted";
         },
         true,
         {"mods/sub/unlisted.jar", "unlisted.txt"}},
        {"links in a fresh folder",
         {},
         [](const fs::path& at, const fs::path& players) {
             fs::create_directory_symlink(players, at / "mods/photos");
             fs::create_symlink(players / "photo.jpg", at / "mods/sub/photo.jar");
         },
         true,
         {"mods/photos", "mods/sub/photo.jar"}},
        {"links in a folder the instance has",
         {{"mods/a.jar", "old"}},
         [](const fs::path& at, const fs::path& players) {
             fs::create_directory_symlink(players, at / "mods/photos");
             fs::create_symlink(players / "photo.jpg", at / "mods/photo.jar");
         },
         true,
         {"mods/photos", "mods/photo.jar"}},
        {"a link at a listed path",
         {{"mods/a.jar", "old"}},
         [](const fs::path& at, const fs::path& players) {
             // The listed file is swapped for a link. Moved in as it is, the instance would hold a
             // link to the player's photo under a pack file's name.
             fs::remove(at / "mods/sub/b.jar");
             fs::create_symlink(players / "photo.jpg", at / "mods/sub/b.jar");
         },
         false,
         {"mods/sub/b.jar"}},
        {"a linked folder on a listed path",
         {},
         [](const fs::path& at, const fs::path& players) {
             fs::remove_all(at / "mods/sub");
             // mods/sub/b.jar now resolves to b.jar in the player's folder, so looking at the last
             // part of the path alone would not notice the link.
             fs::create_directory_symlink(players, at / "mods/sub");
         },
         false,
         {"mods/sub/b.jar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayersFolder players;
        PackInstaller installer;
        if (!c.installedBefore.empty()) {
            publish(c.installedBefore);
            ASSERT_TRUE(installAndWait(installer, serverEntry()));
        }
        publish(pack);
        QObject context;
        // Hooked up after the optional first install, so the tampering touches only the install
        // under test.
        plantBeforeTheApply(installer, context, [&] { c.plant(staging(), players.path()); });

        EXPECT_EQ(installAndWait(installer, serverEntry()), c.completes);
        for (const std::string& path : c.absentAfterwards) {
            // Looks at the path itself, because a link that was moved in but dangles would count
            // as absent if it were followed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(instance() / path))) << path;
        }
        if (c.completes) {
            for (const auto& [path, content] : pack) {
                EXPECT_EQ(test::readFile(instance() / path), content) << path;
            }
        }
        // Checked for completed and failed installs alike, as a rollback or a cleanup of the
        // staging folder could also reach through a link.
        EXPECT_TRUE(players.untouched());
        fs::remove_all(instance());
    }
}

TEST_F(StagingTransactionTest, ARestoreThatFailsKeepsTheBackupOfThePlayersFile) {
    publish({{"a.txt", "old"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    writeInstanceFile("z", "a file where the new pack needs a folder");

    // A folder with content where a.txt is to be put back: no rename can replace it.
    const fs::path replaced = instance() / "a.txt";
    // The hook reacts to the line logged when z/b.txt fails. By then a.txt has been replaced and
    // its old version is in the backup, but the rollback has not yet put it back, so the obstacle
    // lands exactly between the two. The path is captured by value because the logger, not this
    // test, holds on to the hook.
    spdlog::default_logger()->sinks().push_back(
        std::make_shared<LineHook>("Failed to move staged file z/b.txt", [replaced] {
            fs::remove(replaced);
            fs::create_directories(replaced / "in-the-way");
        }));
    publish({{"a.txt", "new"}, {"z/b.txt", "b"}});
    QSignalSpy failed(&installer, &PackInstaller::installFailed);
    EXPECT_FALSE(installAndWait(installer, serverEntry()));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0][1].toString(), "Failed to apply update (rollback incomplete)");
    // The backup is now the only copy of the old content, so it must survive the failed restore,
    // unlike after a complete rollback.
    EXPECT_EQ(test::readFile(backup() / "a.txt"), "old");
    EXPECT_TRUE(log.mentions("Rollback failed for a.txt: "));
    EXPECT_FALSE(log.mentions("Rollback completed for survival"));
}

TEST_F(StagingTransactionTest, APlayersEmptyFolderStaysAndTakesInThePacksFiles) {
    fs::create_directories(instance() / "mods");
    // Sets mode 0750, to be compared again after the install.
    fs::permissions(instance() / "mods",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const ino_t playersFolder = inodeAt(instance() / "mods");
    publish({{"mods/a.jar", "a"}, {"mods/sub/b.jar", "b"}});
    PackInstaller installer;
    ASSERT_TRUE(installAndWait(installer, serverEntry()));
    // A rename may replace an empty folder, so moving the staged mods over this one would succeed
    // without an error and swap in another folder with its own mode. The unchanged inode shows
    // that the files were moved into the player's folder instead.
    EXPECT_EQ(inodeAt(instance() / "mods"), playersFolder);
    EXPECT_EQ(fs::status(instance() / "mods").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(test::readFile(instance() / "mods/a.jar"), "a");
    EXPECT_EQ(test::readFile(instance() / "mods/sub/b.jar"), "b");
}

} // namespace
