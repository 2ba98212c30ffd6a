/*
 * Packs small folder layouts as tar.gz and as zip, writes the bytes to a file and unpacks that
 * file into an empty "install" folder beside it. The table holds a builder function rather than a
 * finished archive, because the same entries are packed anew for both formats. An extraction
 * passes when it returns true, the expected text can be read back, the extractor confirms that
 * path as its own and nothing was logged.
 */
#include "core/RuntimeArchiveExtractor.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestArchive.h"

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

// The confinement must not cost real archives anything: these shapes stay inside and unpack.
TEST(RuntimeArchiveExtractorTest, ArchivesThatStayInsideUnpack) {
    using Format = TestArchive::Format;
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
             // The link is stored before its target, so it dangles at first. Read from legal/b,
             // "../a/NOTICE" leads to legal/a/NOTICE, still below the destination.
             TestArchive archive(f);
             archive.symlink("legal/b/NOTICE", "../a/NOTICE").file("legal/a/NOTICE", "notice");
             return archive;
         },
         "legal/b/NOTICE", "notice"},
        {"links that still stay inside once later entries exist",
         [](Format f) {
             // Once n exists, a leads to real/.., which is the destination itself, so bin leads to
             // real/bin and bin/java reads real/bin/java. Neither a nor bin resolves when it is
             // stored.
             TestArchive archive(f);
             archive.symlink("a", "n/..").symlink("bin", "a/real/bin").symlink("n", "real");
             archive.file("real/bin/java", "java");
             return archive;
         },
         "bin/java", "java"},
    };
    for (const auto& [type, format] :
         {std::pair{"tar.gz", Format::TarGz}, std::pair{"zip", Format::Zip}}) {
        for (const auto& item : cases) {
            SCOPED_TRACE(std::string(type) + ": " + item.name);
            test::TempDir folder;
            test::LogCapture log;
            const fs::path archivePath = folder.write("runtime", item.archive(format).bytes());
            const fs::path destination = folder.path() / "install";
            fs::create_directory(destination);
            const core::RuntimeArchiveExtractor extractor(destination);

            EXPECT_TRUE(extractor.extract(archivePath));
            EXPECT_EQ(test::readFile(destination / item.path), item.content);
            // The same path is asked about as was read, so in the link cases it passes through
            // links.
            EXPECT_TRUE(extractor.holds(destination / item.path));
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

} // namespace
