/*
 * Exercises replacing a file's text as a whole, through links, with stale temporaries about, and
 * when the operation fails. Tables of cases build a small folder, call FileReplacer::replace()
 * once and compare the folder's names before and after, along with text and mode. An empty return
 * value means success, and otherwise it is an error text that names the failed step and path. The
 * last test runs in a child process because it lowers a limit that applies to the whole process.
 */
#include "platform/FileReplacer.h"

#include "support/ForkedChild.h"
#include "support/TempDir.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qel::platform::FileReplacer;
using qel::test::readFile;
using qel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Sorted because directory iteration has no defined order. It does not descend, so a subfolder
// counts as one name.
std::vector<std::string> entriesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // stat() follows links, so for a link this is the mode of what it leads to. The mask drops the
    // file type bits, and 0 is returned when the path cannot be examined.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

mode_t umaskedMode() {
    // The mask can only be read by setting another, so it is cleared for a moment and restored at
    // once. The value is process-wide: a file created by another thread in between would get no
    // mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this gives 0644.
    return 0666 & ~mask;
}

// The id of a process that has ended and been reaped.
std::string deadPid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so its id no longer belongs even to a zombie, which would
    // still count as an existing process.
    return std::to_string(child);
}

struct ReplaceCase {
    const char* name;
    std::function<void(const TempDir&)> setUp; // builds the folder; "file" is the target
    fs::path written;                          // where the new text must end up
    mode_t mode;                               // of the written file afterwards
    std::vector<std::string> entries; // the folder afterwards, no temporary left; empty: as before
                                      // with the target added
};

} // namespace

TEST(FileReplacer, WritesTheFileALinkLeadsToAndKeepsItsMode) {
    const std::vector<ReplaceCase> cases = {
        {"a new file gets the umask's mode",
         [](const TempDir&) {},
         "file",
         umaskedMode(),
         {"file"}},
        {"a private file stays private",
         [](const TempDir& dir) { fs::permissions(dir.write("file", "old"), fs::perms(0600)); },
         "file",
         0600,
         {"file"}},
        {"an executable file stays executable",
         [](const TempDir& dir) { fs::permissions(dir.write("file", "old"), fs::perms(0750)); },
         "file",
         0750,
         {"file"}},
        {"a link is kept and its target replaced",
         [](const TempDir& dir) {
             fs::permissions(dir.write("real", "old"), fs::perms(0600));
             fs::create_symlink("real", dir.path() / "file");
         },
         "real",
         0600,
         {"file", "real"}},
        {"a chain of links through another folder",
         [](const TempDir& dir) {
             // The chain runs from file to sub/hop to sub/real. The second link says just "real",
             // which has to be resolved against sub, where that link lies, and not against the
             // folder of the first.
             fs::permissions(dir.write("sub/real", "old"), fs::perms(0640));
             fs::create_symlink("real", dir.path() / "sub/hop");
             fs::create_symlink("sub/hop", dir.path() / "file");
         },
         "sub/real",
         0640,
         {"file", "sub"}},
        {"a dangling link gets its target created",
         [](const TempDir& dir) { fs::create_symlink(dir.path() / "later", dir.path() / "file"); },
         "later",
         umaskedMode(),
         {"file", "later"}},
        {"a temporary left by a process that is gone is removed",
         [](const TempDir& dir) {
             // A temporary is named after its target, then ".tmp-", the process id, a dash and a
             // number. The two here cover a number of several digits and an empty file.
             dir.write("file.tmp-" + deadPid() + "-0", "half");
             dir.write("file.tmp-" + deadPid() + "-12", "");
         },
         "file",
         umaskedMode(),
         {"file"}},
        {"a stale temporary beside a link's target is removed",
         [](const TempDir& dir) {
             dir.write("sub/real", "old");
             dir.write("sub/real.tmp-" + deadPid() + "-3", "half");
             fs::create_symlink("sub/real", dir.path() / "file");
         },
         "sub/real",
         umaskedMode(),
         {"file", "sub"}},
        {"live processes' temporaries and other programs' files stay",
         [](const TempDir& dir) {
             const std::string dead = deadPid();
             // The first three names carry ids of live processes: this one, process 1 and the
             // parent. The others carry a dead id but break the pattern, with the number missing,
             // not numeric or followed by a suffix, or with another target's name; the last has no
             // id at all.
             for (const std::string& name : std::vector<std::string>{
                      "file.tmp-" + std::to_string(::getpid()) + "-7", "file.tmp-1-0",
                      "file.tmp-" + std::to_string(::getppid()) + "-0", "file.tmp-" + dead,
                      "file.tmp-" + dead + "-x", "file.tmp-" + dead + "-0.bak",
                      "file.tmp-" + dead + "-", "other.tmp-" + dead + "-0", "file.tmp--0"}) {
                 dir.write(name, "kept");
             }
             // This name and the next fit the pattern and carry a dead id, but they are a folder
             // and a link, not regular files, so they must stay too.
             fs::create_directories(dir.path() / ("file.tmp-" + dead + "-1"));
             fs::create_symlink("file", dir.path() / ("file.tmp-" + dead + "-2"));
         },
         "file",
         umaskedMode(),
         {}},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        c.setUp(dir);
        // Taken after setUp, so it includes what the case has placed there.
        const auto before = entriesIn(dir.path());

        EXPECT_EQ(FileReplacer::replace(dir.path() / "file", "new text"), "");

        EXPECT_EQ(readFile(dir.path() / c.written), "new text");
        EXPECT_EQ(modeOf(dir.path() / c.written), c.mode);
        std::vector<std::string> expected = c.entries;
        if (expected.empty()) {
            expected = before;
            expected.push_back("file");
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(entriesIn(dir.path()), expected);
        // Renaming the new text onto the link itself would leave a regular file under this name.
        if (c.written != "file") {
            EXPECT_TRUE(fs::is_symlink(dir.path() / "file"));
        }
    }
}

struct FailureCase {
    const char* name;
    std::function<void(const TempDir&)> setUp;
    fs::path target;
    std::string error; // start of the error text, {dir} standing for the folder
};

TEST(FileReplacer, FailuresNameTheStepAndLeaveNoTemporary) {
    const std::vector<FailureCase> cases = {
        {"a folder at the target",
         [](const TempDir& dir) { fs::create_directories(dir.path() / "file"); }, "file",
         "cannot replace {dir}/file: "},
        {"a link to a pipe",
         [](const TempDir& dir) {
             ::mkfifo((dir.path() / "pipe").c_str(), 0600);
             // The expected error names the pipe, not the link, because links are resolved before
             // the target is judged.
             fs::create_symlink("pipe", dir.path() / "file");
         },
         "file", "cannot replace {dir}/pipe: "},
        {"a missing folder", [](const TempDir&) {}, "missing/file", "cannot create {dir}/missing/"},
        {"links in a loop",
         [](const TempDir& dir) {
             fs::create_symlink("b", dir.path() / "a");
             fs::create_symlink("a", dir.path() / "b");
         },
         "a", "cannot follow links from {dir}/a: "},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        c.setUp(dir);
        const auto before = entriesIn(dir.path());
        std::string expected = c.error;
        // Replaces the first {dir}, five characters long. Each error in the table must contain it,
        // as find() would otherwise return npos and replace() would throw.
        expected.replace(expected.find("{dir}"), 5, dir.path().string());

        const std::string error = FileReplacer::replace(dir.path() / c.target, "new text");

        // Only the beginning is compared, since what follows the colon or folder varies with the
        // system's message or the temporary's name.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        EXPECT_EQ(entriesIn(dir.path()), before);
    }
}

// The child may write only 1000 bytes, as on a full disk, so the text cannot be stored.
TEST(FileReplacer, FailedWriteKeepsTheOldFileWhole) {
    const TempDir dir;
    const auto path = dir.write("file", "previous");
    const std::string large(4096, 'x');

    // A lowered hard limit cannot be raised again without privilege, so it must not touch the test
    // process.
    const int code = qel::test::runInChild([&] {
        // By default this signal ends the process when the limit is exceeded. Ignored, it lets the
        // write fail with an error that replace() can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        const std::string error = FileReplacer::replace(path, large);
        // The exit code tells the outcomes apart: 0 for the expected error, 1 for another result
        // and 2 when the limit could not be set.
        return error.rfind("cannot write " + path.string() + ".tmp-", 0) == 0 ? 0 : 1;
    });

    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(path), "previous");
    // The partly written temporary must be gone as well.
    EXPECT_EQ(entriesIn(dir.path()), std::vector<std::string>{"file"});
}
