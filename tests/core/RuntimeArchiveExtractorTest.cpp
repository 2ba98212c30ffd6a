/*
 * Builds small archives, unpacks them with the extractor into an empty folder on disk, and checks
 * the returned result, the files and modes left behind and the lines logged. In the tests that run
 * over kFormats, a case carries a function from format to archive, so one row covers both tar and
 * zip. Unpacking writes that archive to disk and starts the log capture before the extractor runs.
 * Cut and streamed archives are raw bytes instead, so their test prepares its own folder. The log
 * prefix tells a refused header from data that failed while being copied.
 */
#include "core/RuntimeArchiveExtractor.h"

#include "support/LogCapture.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/TestArchive.h"

#include <algorithm>
#include <archive_entry.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace qel;
using test::TestArchive;
namespace fs = std::filesystem;

namespace {

using Format = TestArchive::Format;
// The text only labels failures through SCOPED_TRACE. The streamed zip is left out because it
// states no sizes up front, so the refusals expected at the header would come at another point.
const std::vector<std::pair<const char*, Format>> kFormats = {{"tar.gz", Format::TarGz},
                                                              {"zip", Format::Zip}};

// One archive in a fresh folder beside an empty install folder, with the log captured.
struct Unpacking {
    // The install folder is a sibling of the archive file, so whatever turns up in it came from
    // the extraction.
    explicit Unpacking(const TestArchive& archive)
        : archivePath(folder.write("runtime", archive.bytes()))
        , destination(folder.path() / "install") {
        fs::create_directory(destination);
    }

    // This must stay declared before archivePath and destination: members are initialised in
    // declaration order, and both are computed from it.
    test::TempDir folder;
    test::LogCapture log;
    fs::path archivePath;
    fs::path destination;
};

// The confinement must not cost real archives anything: these shapes stay inside and unpack.
TEST(RuntimeArchiveExtractorTest, ArchivesThatStayInsideUnpack) {
    struct Case {
        const char* name;
        // Takes the format as a parameter so that the same entries can be built once as tar.gz and
        // once as zip.
        std::function<TestArchive(Format)> archive;
        // A path below the destination, read through any links, and what it must hold.
        const char* path;
        const char* content;
    };
    const std::vector<Case> cases = {
        {"names below \"./\", as tar -C folder . stores them",
         [](Format f) {
             TestArchive archive(f);
             archive.directory("./").directory("./jdk/").file("./jdk/bin/java", "java");
             return archive;
         },
         "jdk/bin/java", "java"},
        {"folder stored ending in /.",
         [](Format f) {
             TestArchive archive(f);
             archive.directory("jdk/.").file("jdk/bin/java", "java");
             return archive;
         },
         "jdk/bin/java", "java"},
        {"link to a sibling folder's file",
         [](Format f) {
             TestArchive archive(f);
             // The link is stored before its target, so it dangles when it is created. From
             // legal/b, "../a/NOTICE" leads to legal/a/NOTICE, which is still below the
             // destination.
             archive.symlink("legal/b/NOTICE", "../a/NOTICE").file("legal/a/NOTICE", "notice");
             return archive;
         },
         "legal/b/NOTICE", "notice"},
        {"links that still stay inside once later entries exist",
         [](Format f) {
             TestArchive archive(f);
             // Followed at the end, bin/java becomes a/real/bin/java. There a is n/.., and n is
             // real, so a is real/.., the destination itself, and the path ends at real/bin/java.
             // When a is stored, n does not exist yet, so the check has to cope with a target
             // whose meaning is settled by later entries.
             archive.symlink("a", "n/..").symlink("bin", "a/real/bin").symlink("n", "real");
             archive.file("real/bin/java", "java");
             return archive;
         },
         "bin/java", "java"},
    };
    for (const auto& [type, format] : kFormats) {
        for (const auto& item : cases) {
            SCOPED_TRACE(std::string(type) + ": " + item.name);
            // A new folder per case, so no file from an earlier case can satisfy a later one.
            const Unpacking unpacking(item.archive(format));
            const fs::path& destination = unpacking.destination;
            const auto& log = unpacking.log;
            const core::RuntimeArchiveExtractor extractor(destination);

            EXPECT_TRUE(extractor.extract(unpacking.archivePath));
            EXPECT_EQ(test::readFile(destination / item.path), item.content);
            // Also asked for paths that run through links, such as bin/java in the last case: a
            // link that ends inside must not make the file count as outside.
            EXPECT_TRUE(extractor.holds(destination / item.path));
            // Success has to be silent: even a warning about a harmless link would fail here.
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// Does not follow a link at the path itself. For a missing path the standard library reports
// perms::unknown, which equals none of the expected modes, so a file that was not written fails
// the comparison.
fs::perms modeOf(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

// Only files, folders and links are written, none with set-user-id or set-group-id bits and none
// writable by another account, and the destination itself keeps its place and its mode.
TEST(RuntimeArchiveExtractorTest, OnlyWhatARuntimeIsMadeOfIsWritten) {
    struct Case {
        const char* name;
        std::function<TestArchive(Format)> archive;
        bool unpacks;
        // Below the destination: a path and the mode it must have, or a path that must not
        // exist.
        const char* path;
        // The value none doubles as the mark for a path that must not exist, so a case that leaves
        // the mode out expects absence.
        fs::perms mode = fs::perms::none;
        // libarchive's zip reader takes a pipe's mode for a regular file's.
        bool zipToo = true;
    };
    // The expected mode is the stored one without the set-id bits and without write permission for
    // group and others: 02775 loses 02000 and becomes 0775, then loses 0020 and becomes 0755. In
    // the same way 0666 becomes 0644 and 0770 becomes 0750. An empty path stands for the
    // destination itself.
    const std::vector<Case> cases = {
        {"set-user-id executable",
         [](Format f) { return TestArchive(f).file("jdk/bin/java", "java", 04755); }, true,
         "jdk/bin/java", fs::perms(0755)},
        {"set-group-id file",
         [](Format f) { return TestArchive(f).file("jdk/lib/tool", "tool", 02711); }, true,
         "jdk/lib/tool", fs::perms(0711)},
        {"set-group-id folder",
         [](Format f) {
             return TestArchive(f).directory("jdk/lib/", 02775).file("jdk/lib/x", "x");
         },
         true, "jdk/lib", fs::perms(0755)},
        {"file stored 0666",
         [](Format f) { return TestArchive(f).file("jdk/lib/modules", "m", 0666); }, true,
         "jdk/lib/modules", fs::perms(0644)},
        {"executable stored 0777",
         [](Format f) { return TestArchive(f).file("jdk/bin/java", "java", 0777); }, true,
         "jdk/bin/java", fs::perms(0755)},
        {"folder stored 0777",
         [](Format f) { return TestArchive(f).directory("jdk/lib/", 0777).file("jdk/lib/x", "x"); },
         true, "jdk/lib", fs::perms(0755)},
        {"folder stored 0770",
         [](Format f) {
             return TestArchive(f).directory("jdk/conf/", 0770).file("jdk/conf/x", "x");
         },
         true, "jdk/conf", fs::perms(0750)},
        {"the destination as \".\" with mode 0777",
         [](Format f) { return TestArchive(f).directory(".", 0777).file("jdk/bin/java", "java"); },
         true, "", fs::perms(0750)},
        {"the destination as \"./\" with mode 0777",
         [](Format f) { return TestArchive(f).directory("./", 0777).file("./jdk/java", "java"); },
         true, "", fs::perms(0750)},
        {"named pipe", [](Format f) { return TestArchive(f).node("jdk/pipe", AE_IFIFO); }, false,
         "jdk/pipe", fs::perms::none, false},
        {"character device 1,1",
         [](Format f) { return TestArchive(f).node("jdk/mem", AE_IFCHR, 1, 1); }, false, "jdk/mem"},
        {"block device", [](Format f) { return TestArchive(f).node("jdk/disk", AE_IFBLK, 7, 0); },
         false, "jdk/disk"},
        {"file with the empty name", [](Format f) { return TestArchive(f).file("", "x"); }, false,
         "", fs::perms(0750)},
        {"folder with the empty name", [](Format f) { return TestArchive(f).directory("", 0777); },
         false, "", fs::perms(0750)},
        {"file named \".\"", [](Format f) { return TestArchive(f).file(".", "x"); }, false, "",
         fs::perms(0750)},
    };
    for (const auto& [type, format] : kFormats) {
        for (const auto& item : cases) {
            if (format == Format::Zip && !item.zipToo) {
                continue;
            }
            SCOPED_TRACE(std::string(type) + ": " + item.name);
            const Unpacking unpacking(item.archive(format));
            const fs::path& destination = unpacking.destination;
            const auto& log = unpacking.log;
            // Has to be set before the extraction. 0750 is chosen apart from 0755, which is what a
            // stored 0777 would be trimmed to, so an archive entry that changed the destination's
            // mode would show even after trimming.
            fs::permissions(destination, fs::perms(0750));

            EXPECT_EQ(core::RuntimeArchiveExtractor(destination).extract(unpacking.archivePath),
                      item.unpacks);
            // Looked at without following links, so a destination swapped for a link to a folder
            // would fail.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(destination)));
            EXPECT_EQ(modeOf(destination), fs::perms(0750));
            const fs::path path = destination / item.path;
            if (item.mode == fs::perms::none) {
                // A plain exists(path) would follow a link and call a dangling one absent; the
                // status of the path itself catches that too.
                EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            } else {
                EXPECT_EQ(modeOf(path), item.mode);
            }
            if (!item.unpacks) {
                // Other lines may be logged beside it; the test asks only that one of them reports
                // the refusal as a header error.
                const auto messages = log.messages();
                EXPECT_TRUE(
                    std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
                        return line.starts_with("extract header error: ");
                    }));
            }
        }
    }
}

// A runtime may not unpack to more bytes or entries than its ceiling, whatever its archive's
// size; lowered ceilings stand in for the real ones here.
TEST(RuntimeArchiveExtractorTest, ArchivesThatUnpackPastTheCeilingAreRefused) {
    using Ceiling = core::RuntimeArchiveExtractor::Ceiling;
    // Two parts make exactly 1200 bytes, the byte ceiling used below, so a single further byte is
    // the smallest possible excess.
    const std::string part(600, 'z');
    struct Case {
        const char* name;
        // The byte limit comes first, the entry limit second: {1200, 3} allows 1200 bytes in 3
        // entries. The cases that test one limit set the other well out of reach.
        Ceiling ceiling;
        std::function<TestArchive(Format)> archive;
        bool unpacks;
        std::string refusal;
        // A file that must not have been written.
        const char* unwritten = "";
    };
    const std::vector<Case> cases = {
        {"exactly at both ceilings",
         {1200, 3},
         [&](Format f) {
             // The folder counts as an entry too, which gives 3 entries and 600 + 600 = 1200
             // bytes. Both ceilings are therefore inclusive.
             return TestArchive(f).directory("jdk/").file("jdk/a", part).file("jdk/b", part);
         },
         true,
         ""},
        {"one entry larger than the byte ceiling",
         {1200, 10},
         [&](Format f) { return TestArchive(f).file("jdk/a", part + part + "z"); },
         false,
         "extract header error: archive unpacks to more than 1200 bytes",
         "jdk/a"},
        {"entries that together pass the byte ceiling",
         {1200, 10},
         [&](Format f) {
             // 600 + 600 + 1 = 1201 bytes: no entry is too large alone, so this passes only if the
             // sum is carried from entry to entry.
             return TestArchive(f).file("jdk/a", part).file("jdk/b", part).file("jdk/c", "z");
         },
         false,
         "extract header error: archive unpacks to more than 1200 bytes",
         "jdk/c"},
        {"one entry more than the entry ceiling",
         {1 << 20, 3},
         [&](Format f) {
             // One folder and three files make 4 entries against a ceiling of 3, and the few bytes
             // stay far below 1 << 20.
             return TestArchive(f)
                 .directory("jdk/")
                 .file("jdk/a", "a")
                 .file("jdk/b", "b")
                 .file("jdk/c", "c");
         },
         false,
         "extract header error: archive holds more than 3 entries",
         "jdk/c"},
    };
    for (const auto& [type, format] : kFormats) {
        for (const auto& item : cases) {
            SCOPED_TRACE(std::string(type) + ": " + item.name);
            const Unpacking unpacking(item.archive(format));
            const fs::path& destination = unpacking.destination;
            const auto& log = unpacking.log;

            EXPECT_EQ(core::RuntimeArchiveExtractor(destination, item.ceiling)
                          .extract(unpacking.archivePath),
                      item.unpacks);
            if (item.unpacks) {
                EXPECT_TRUE(log.lines().empty());
                EXPECT_EQ(test::readFile(destination / "jdk/b"), part);
            } else {
                // Compares the whole list, so the refusal must be the only line, with no follow-up
                // error after it.
                EXPECT_EQ(log.messages(), std::vector<std::string>{item.refusal});
                // Only the entry that broke the ceiling is checked; files accepted before it are
                // not looked at.
                EXPECT_FALSE(fs::exists(destination / item.unwritten));
            }
        }
    }
}

// A streamed zip states no entry's size before its data, which is copied whole all the same and
// counted against the ceiling as it is read. An archive that ends inside an entry's data, or
// where a header should begin, fails whatever it has written so far.
TEST(RuntimeArchiveExtractorTest, EntriesAreCopiedWholeWhateverSizeTheyStateOrFail) {
    using Ceiling = core::RuntimeArchiveExtractor::Ceiling;
    // Random bytes hardly compress, so the 20000 bytes take up about as much room in the archive.
    // That is what puts a cut at 10000 inside this entry's data.
    const std::string data = test::randomBytes(20000);
    const std::string streamed = TestArchive(Format::StreamedZip)
                                     .directory("jdk/")
                                     .file("jdk/lib/modules", data)
                                     .file("jdk/bin/java", "java")
                                     .bytes();
    // A zip with sizes stated, cut right after its first entry: a 30-byte local header, the
    // name and the data.
    const std::string firstEntryOnly = TestArchive(Format::Zip)
                                           .file("jdk/a", "a")
                                           .file("jdk/b", "b")
                                           .bytes()
                                           .substr(0, 30 + std::string("jdk/a").size() + 1);
    struct Case {
        const char* name;
        std::string archive;
        // Left as {} it takes the type's own default limits. With {15000, 10} the 20000-byte entry
        // passes the byte limit midway, which is why that case expects a write error and not a
        // header error.
        Ceiling ceiling;
        bool unpacks;
        // How the single log line starts.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"streamed zip", streamed, {}, true, ""},
        {"streamed zip past the byte ceiling",
         streamed,
         {15000, 10},
         false,
         "extract write error: archive unpacks to more than 15000 bytes"},
        // The modules' data takes up most of the first 20 KB.
        {"streamed zip cut inside the data",
         streamed.substr(0, 10000),
         {},
         false,
         "extract write error: "},
        {"zip cut before its second entry",
         firstEntryOnly,
         {},
         false,
         "extract header error: the archive ends early"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const test::TempDir folder;
        const test::LogCapture log;
        const fs::path archivePath = folder.write("runtime", item.archive);
        const fs::path destination = folder.path() / "install";
        fs::create_directory(destination);

        EXPECT_EQ(core::RuntimeArchiveExtractor(destination, item.ceiling).extract(archivePath),
                  item.unpacks);
        if (item.unpacks) {
            const std::string written = test::readFile(destination / "jdk/lib/modules");
            EXPECT_EQ(written.size(), data.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print 20000 random bytes
            // twice; the size check above gives the readable hint.
            EXPECT_TRUE(written == data);
            EXPECT_EQ(test::readFile(destination / "jdk/bin/java"), "java");
            EXPECT_TRUE(log.lines().empty());
        } else {
            const auto messages = log.messages();
            EXPECT_EQ(messages.size(), 1u);
            // The size check before this does not stop the test, so front() is guarded against an
            // empty list.
            EXPECT_TRUE(!messages.empty() && messages.front().starts_with(item.error))
                << testing::PrintToString(messages);
        }
    }
}

// With a null buffer and size 0, getxattr returns the length of the value, or -1 if it cannot be
// read. An empty attribute therefore still counts as present.
bool hasAttribute(const fs::path& path, const char* name) {
    return getxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// File flags are read by ioctl on an open descriptor. If the file cannot be opened, or its file
// system does not offer flags, the answer is false.
bool hasNoDumpFlag(const fs::path& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool read = descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (descriptor >= 0) {
        close(descriptor);
    }
    return read && (flags & FS_NODUMP_FL) != 0;
}

// An ACL stored in the archive would let another account write the runtime the player runs,
// whatever its mode says, and a file flag is nothing a runtime needs: neither is applied.
TEST(RuntimeArchiveExtractorTest, AclsAndFileFlagsOfTheArchiveAreNotApplied) {
    // Any id other than the running user's will do: an entry for the owner would not stand for
    // another account.
    const unsigned otherAccount = getuid() + 4242;
    TestArchive archive(Format::TarGz);
    archive.directory("jdk/").acl(otherAccount);
    archive.file("jdk/bin/java", "java", 0755).acl(otherAccount);
    archive.file("jdk/lib/modules", "modules").fileFlags("nodump");
    const Unpacking unpacking(archive);
    const fs::path& destination = unpacking.destination;

    EXPECT_TRUE(core::RuntimeArchiveExtractor(destination).extract(unpacking.archivePath));
    EXPECT_TRUE(unpacking.log.lines().empty());
    for (const char* path : {"jdk", "jdk/bin/java"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(hasAttribute(destination / path, "system.posix_acl_access"));
        // An applied ACL's mask would show as the group's bits.
        EXPECT_EQ(modeOf(destination / path), fs::perms(0755));
    }
    // Only folders can carry a default ACL, which files created below them would inherit, so it is
    // checked on jdk alone.
    EXPECT_FALSE(hasAttribute(destination / "jdk", "system.posix_acl_default"));
    EXPECT_FALSE(hasNoDumpFlag(destination / "jdk/lib/modules"));
    // Shows that the file was really written, since hasNoDumpFlag would also be false for a
    // missing one.
    EXPECT_EQ(test::readFile(destination / "jdk/lib/modules"), "modules");
}

} // namespace
