/*
 * Hashes files and byte strings with SHA-256 and decides whether a file matches an expected
 * digest. Reading and judging are separate steps: hashFile takes the digest without logging, judge
 * turns that result into a verdict and log lines, and verify runs the two in a row. An empty
 * expected digest is accepted before the file is even opened.
 */
#include "core/FileVerifier.h"

#include "platform/LogEscape.h"
#include "platform/Sha256.h"

#include <cstdio>
#include <spdlog/spdlog.h>
#include <utility>
#include <vector>

namespace qel::core {
namespace {

constexpr std::size_t kBlockSize = 65536;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::string FileVerifier::sha256Data(const std::string& data) {
    platform::Sha256 digest;
    digest.update(data.data(), data.size());
    return digest.finish();
}

FileVerifier::FileDigest FileVerifier::hashFile(const std::filesystem::path& path) {
    // The deleter closes the file on every way out; unique_ptr does not call it for null, so a
    // failed open never reaches fclose.
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return {};
    }
    platform::Sha256 digest;
    std::vector<unsigned char> buffer(kBlockSize);
    // A read error ends the data like the end of the file does.
    while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
        digest.update(buffer.data(), read);
    }
    // An empty file still counts as opened and gets the digest of zero bytes.
    return {true, digest.finish()};
}

std::string FileVerifier::sha256File(const std::filesystem::path& path) {
    FileDigest digest = hashFile(path);
    if (!digest.opened) {
        spdlog::error("Cannot open file for hashing: {}", platform::logEscaped(path.string()));
    }
    return std::move(digest.digest);
}

std::string FileVerifier::sha256File(const std::string& path) {
    return sha256File(std::filesystem::path(path));
}

bool FileVerifier::verify(const std::filesystem::path& path, const std::string& expected) {
    if (expected.empty()) {
        return true;
    }
    return judge(path, expected, hashFile(path));
}

bool FileVerifier::judge(const std::filesystem::path& path, const std::string& expected,
                         const FileDigest& digest) {
    if (expected.empty()) {
        return true;
    }
    if (!digest.opened) {
        spdlog::error("Cannot open file for hashing: {}", platform::logEscaped(path.string()));
        return false;
    }
    if (digest.digest.empty()) {
        return false;
    }
    // The comparison is case-sensitive, so the expected digest has to be written in lowercase.
    if (digest.digest != expected) {
        spdlog::warn("Hash mismatch for {}: expected={}, actual={}",
                     platform::logEscaped(path.string()), platform::logEscaped(expected),
                     digest.digest);
        return false;
    }
    return true;
}

} // namespace qel::core
