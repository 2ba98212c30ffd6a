/*
 * Checks SHA-256 hashing of strings, files and streamed pieces, and the verdict and log lines that
 * follow from comparing a digest. File digests are compared with the output of the sha256sum
 * program, so the tests need it on the PATH, while string input is compared with fixed vectors or
 * with a file digest already confirmed that way. The verdict tests run a table of cases, each
 * under a log capture, and compare the return value together with the logged text. The last test
 * splits the work into hashFile and judge and expects the pair to match a single verify call.
 */
#include "core/FileVerifier.h"

#include "platform/Sha256.h"
#include "support/LogCapture.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

using namespace qel;
using core::FileVerifier;

namespace {

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The digest that coreutils computes for the file.
std::string sha256sumOf(const std::filesystem::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    // The deleter runs pclose on each way out of the function, and unique_ptr skips it when popen
    // returned null.
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    // 64 hex digits plus a zero byte, so the buffer is terminated when it becomes a string.
    char digest[65] = {};
    // sha256sum prints the digest before the file name, so the first 64 bytes are the digest
    // alone. A shorter read, as when the command fails, gives an empty string, which no real
    // digest equals.
    if (!pipe || std::fread(digest, 1, 64, pipe.get()) != 64) {
        return {};
    }
    return digest;
}

// Only lower-case hex passes: 32 digest bytes written as two digits each make 64 characters.
bool isDigestText(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

} // namespace

TEST(FileVerifier, EmptyInputGivesTheKnownEmptyDigest) {
    test::TempDir dir;
    EXPECT_EQ(FileVerifier::sha256Data(""), kEmptyDigest);
    EXPECT_EQ(FileVerifier::sha256File(dir.write("empty", "")), kEmptyDigest);
}

TEST(FileVerifier, KnownVectors) {
    EXPECT_EQ(FileVerifier::sha256Data("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the
    // string would end after "a".
    EXPECT_EQ(FileVerifier::sha256Data(std::string("a\0b", 3)),
              "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
        << "embedded NUL bytes are hashed";
}

TEST(FileVerifier, FilesAtTheBlockEdgesMatchCoreutils) {
    test::TempDir dir;
    // The sizes sit one below, at and one above 65536, then at exactly twice that. 200000 is three
    // times 65536 plus 3392, so it ends in a partial stretch.
    for (const std::size_t size : {1u, 65535u, 65536u, 65537u, 131072u, 200'000u}) {
        SCOPED_TRACE(size);
        const std::string content = test::randomBytes(size);
        const auto path = dir.write("file-" + std::to_string(size), content);
        const std::string digest = FileVerifier::sha256File(path);
        EXPECT_TRUE(isDigestText(digest)) << digest;
        EXPECT_EQ(digest, sha256sumOf(path));
        EXPECT_EQ(FileVerifier::sha256File(path.string()), digest);
        EXPECT_EQ(FileVerifier::sha256Data(content), digest);
    }
}

TEST(FileVerifier, VerifyOutcomesAndTheirLogLines) {
    test::TempDir dir;
    const auto file = dir.write("pack.jar", test::randomBytes(70'000));
    const std::string digest = sha256sumOf(file);
    const auto missing = dir.path() / "missing.jar";

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string expected;
        bool result;
        std::vector<test::LogLine> lines;
    };
    // An empty expected digest passes without a log line even though the path is missing. The
    // upper-case row holds the right digest yet fails, because the comparison is case-sensitive,
    // and the warning repeats the expected text unchanged.
    const std::vector<Case> cases = {
        {"nothing to check on a missing path", missing, "", true, {}},
        {"matching digest", file, digest, true, {}},
        {"missing file",
         missing,
         digest,
         false,
         {{spdlog::level::err, "Cannot open file for hashing: " + missing.string()}}},
        {"upper-case digest",
         file,
         upper(digest),
         false,
         {{spdlog::level::warn, "Hash mismatch for " + file.string() +
                                    ": expected=" + upper(digest) + ", actual=" + digest}}},
        {"digest of other content",
         file,
         kEmptyDigest,
         false,
         {{spdlog::level::warn, "Hash mismatch for " + file.string() +
                                    ": expected=" + kEmptyDigest + ", actual=" + digest}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EXPECT_EQ(FileVerifier::verify(c.path, c.expected), c.result);
        const auto lines = log.lines();
        // Stops the test when the counts differ, since the loop below indexes both lists by the
        // same position.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.lines[i].level);
            EXPECT_EQ(lines[i].message, c.lines[i].message);
        }
    }
}

TEST(FileVerifier, PiecesFedOneByOneGiveTheDigestOfTheWhole) {
    const std::string content = test::randomBytes(200'000);
    // In the third row the offsets run 0, 1, 8, 65543, 65543, 65545 and 165545, so the third piece
    // crosses 65536, the zero-length piece moves nothing, and 34455 bytes are left for the final
    // update.
    const struct {
        const char* name;
        std::vector<std::size_t> pieces; // the last piece takes the rest
    } cases[] = {
        {"nothing at all", {}},
        {"one piece", {200'000}},
        {"odd pieces across the block edge", {1, 7, 65'535, 0, 2, 100'000}},
        {"a byte at a time at the start", {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty piece list stands for empty input, not for the whole content fed at once.
        const std::string whole = c.pieces.empty() ? std::string() : content;
        platform::Sha256 digest;
        std::size_t offset = 0;
        for (const std::size_t piece : c.pieces) {
            digest.update(whole.data() + offset, piece);
            offset += piece;
        }
        // The listed pieces must not add up to more than the content, or this unsigned subtraction
        // would wrap. For the single piece of 200000 the rest is 0, so an empty update comes last.
        digest.update(whole.data() + offset, whole.size() - offset);
        EXPECT_EQ(digest.finish(), FileVerifier::sha256Data(whole));
    }
}

// The silent hash and the later verdict together say and log what verify says and logs.
TEST(FileVerifier, ADigestTakenBeforehandIsJudgedLikeVerify) {
    test::TempDir dir;
    const auto file = dir.write("pack.jar", test::randomBytes(70'000));
    const std::string digest = sha256sumOf(file);
    const auto missing = dir.path() / "missing.jar";
    const struct {
        const char* name;
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        {"matching digest", file, digest},
        {"missing file", missing, digest},
        {"other digest", file, kEmptyDigest},
        {"nothing to check", missing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture verifyLog;
        const bool verified = FileVerifier::verify(c.path, c.expected);
        const auto verifyLines = verifyLog.messages();
        // Drops the lines of verify, so the next check sees only what hashFile logs.
        verifyLog.clear();
        const FileVerifier::FileDigest taken = FileVerifier::hashFile(c.path);
        EXPECT_TRUE(verifyLog.messages().empty());
        EXPECT_EQ(taken.opened, c.path == file);
        EXPECT_EQ(taken.digest, c.path == file ? digest : "");
        // With nothing to check, judge has to accept a digest whose file was never opened, just as
        // verify does.
        EXPECT_EQ(FileVerifier::judge(c.path, c.expected, taken), verified);
        // hashFile logged nothing, so the capture now holds the lines of judge alone.
        EXPECT_EQ(verifyLog.messages(), verifyLines);
    }
}
