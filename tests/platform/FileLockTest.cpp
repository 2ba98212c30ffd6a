/*
 * Checks that a held lock file shuts out another process, becomes free when its holder releases it
 * or dies, and is not taken through a symbolic link. The tests call tryTake() here and let
 * LockHoldingProcess compete for the same path from a second process. Refusals are told apart by
 * the error code, with isBusy() true only for a lock held elsewhere.
 */
#include "platform/FileLock.h"

#include "support/LockHoldingProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using qel::platform::FileLock;
using qel::test::LockHoldingProcess;
using qel::test::readFile;
using qel::test::TempDir;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(FileLock, AnotherProcessGetsItOnlyOnceTheHolderHasLetGoOrDied) {
    TempDir dir;
    const fs::path path = dir.path() / "lock";
    std::error_code error;
    std::optional<FileLock> held = FileLock::tryTake(path, error);
    ASSERT_TRUE(held) << error.message();
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(LockHoldingProcess(path).tookTheLock());

    // Destroying the lock object releases it, which has to happen before the other process tries.
    held.reset();
    LockHoldingProcess other(path);
    ASSERT_TRUE(other.tookTheLock());
    EXPECT_FALSE(FileLock::tryTake(path, error));
    EXPECT_TRUE(FileLock::isBusy(error)) << error.message();

    // Dead, it leaves its lock file behind, which blocks nobody.
    other.kill();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(FileLock::tryTake(path, error)) << error.message();
}

// Something placed a link where the lock file goes: nothing is opened, created or changed
// through it.
TEST(FileLock, ALinkAtItsPlaceIsRefusedAndWhatItLeadsToStaysAsItWas) {
    TempDir dir;
    const fs::path existing = dir.write("elsewhere/notes.txt", "mine");
    fs::permissions(existing, fs::perms(0644));
    // The parent folder already exists, so an open that followed the link could really create this
    // file.
    const fs::path missing = dir.path() / "elsewhere/new.txt";
    for (const fs::path& target : {existing, missing}) {
        SCOPED_TRACE(target);
        const fs::path path = dir.path() / ("lock-to-" + target.filename().string());
        fs::create_symlink(target, path);
        std::error_code error;

        EXPECT_FALSE(FileLock::tryTake(path, error));

        // This is ELOOP, which open() reports when told not to follow a link.
        EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels) << error.message();
        EXPECT_FALSE(FileLock::isBusy(error));
        EXPECT_TRUE(fs::is_symlink(path));
    }
    EXPECT_EQ(readFile(existing), "mine");
    EXPECT_EQ(modeOf(existing), 0644u);
    EXPECT_FALSE(fs::exists(missing));
}

} // namespace
