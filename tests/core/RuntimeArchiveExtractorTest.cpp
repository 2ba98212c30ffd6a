#include "core/RuntimeArchiveExtractor.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestArchive.h"

#include <algorithm>
#include <archive_entry.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace qel;
using test::TestArchive;
namespace fs = std::filesystem;

namespace {

using Format = TestArchive::Format;
const std::vector<std::pair<const char*, Format>> kFormats = {{"tar.gz", Format::TarGz},
                                                              {"zip", Format::Zip}};

// One archive in a fresh folder beside an empty install folder, with the log captured.
struct Unpacking {
    explicit Unpacking(const TestArchive& archive)
        : archivePath(folder.write("runtime", archive.bytes()))
        , destination(folder.path() / "install") {
        fs::create_directory(destination);
    }

    test::TempDir folder;
    test::LogCapture log;
    fs::path archivePath;
    fs::path destination;
};

// The confinement must not cost real archives anything: these shapes stay inside and unpack.
TEST(RuntimeArchiveExtractorTest, ArchivesThatStayInsideUnpack) {
    struct Case {
        const char* name;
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
             archive.symlink("legal/b/NOTICE", "../a/NOTICE").file("legal/a/NOTICE", "notice");
             return archive;
         },
         "legal/b/NOTICE", "notice"},
        {"links that still stay inside once later entries exist",
         [](Format f) {
             TestArchive archive(f);
             archive.symlink("a", "n/..").symlink("bin", "a/real/bin").symlink("n", "real");
             archive.file("real/bin/java", "java");
             return archive;
         },
         "bin/java", "java"},
    };
    for (const auto& [type, format] : kFormats) {
        for (const auto& item : cases) {
            SCOPED_TRACE(std::string(type) + ": " + item.name);
            const Unpacking unpacking(item.archive(format));
            const fs::path& destination = unpacking.destination;
            const auto& log = unpacking.log;
            const core::RuntimeArchiveExtractor extractor(destination);

            EXPECT_TRUE(extractor.extract(unpacking.archivePath));
            EXPECT_EQ(test::readFile(destination / item.path), item.content);
            EXPECT_TRUE(extractor.holds(destination / item.path));
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

fs::perms modeOf(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

// Only files, folders and links are written, none with set-user-id or set-group-id bits, and the
// destination itself keeps its place and its mode.
TEST(RuntimeArchiveExtractorTest, OnlyWhatARuntimeIsMadeOfIsWritten) {
    struct Case {
        const char* name;
        std::function<TestArchive(Format)> archive;
        bool unpacks;
        // Below the destination: a path and the mode it must have, or a path that must not
        // exist.
        const char* path;
        fs::perms mode = fs::perms::none;
        // libarchive's zip reader takes a pipe's mode for a regular file's.
        bool zipToo = true;
    };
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
         true, "jdk/lib", fs::perms(0775)},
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
            fs::permissions(destination, fs::perms(0750));

            EXPECT_EQ(core::RuntimeArchiveExtractor(destination).extract(unpacking.archivePath),
                      item.unpacks);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(destination)));
            EXPECT_EQ(modeOf(destination), fs::perms(0750));
            const fs::path path = destination / item.path;
            if (item.mode == fs::perms::none) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            } else {
                EXPECT_EQ(modeOf(path), item.mode);
            }
            if (!item.unpacks) {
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
    const std::string part(600, 'z');
    struct Case {
        const char* name;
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
             return TestArchive(f).file("jdk/a", part).file("jdk/b", part).file("jdk/c", "z");
         },
         false,
         "extract header error: archive unpacks to more than 1200 bytes",
         "jdk/c"},
        {"one entry more than the entry ceiling",
         {1 << 20, 3},
         [&](Format f) {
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
                EXPECT_EQ(log.messages(), std::vector<std::string>{item.refusal});
                EXPECT_FALSE(fs::exists(destination / item.unwritten));
            }
        }
    }
}

} // namespace
