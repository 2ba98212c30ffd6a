#include "core/FileVerifier.h"

#include "core/LogEscape.h"

#include <array>
#include <cstdio>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <utility>
#include <vector>

namespace qel::core {
namespace {

constexpr std::size_t kBlockSize = 65536;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string bytesToHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

} // namespace

void FileVerifier::Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

FileVerifier::Sha256::Sha256()
    : m_context(EVP_MD_CTX_new()) {
    if (m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) {
        m_context.reset();
    }
}

FileVerifier::Sha256::~Sha256() = default;

void FileVerifier::Sha256::update(const void* data, std::size_t size) {
    if (m_context && size > 0 && EVP_DigestUpdate(m_context.get(), data, size) != 1) {
        m_context.reset();
    }
}

std::string FileVerifier::Sha256::finish() {
    if (!m_context) {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const bool finished = EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) == 1;
    m_context.reset();
    return finished ? bytesToHex(digest.data(), length) : std::string();
}

std::string FileVerifier::sha256Data(const std::string& data) {
    Sha256 digest;
    digest.update(data.data(), data.size());
    return digest.finish();
}

FileVerifier::FileDigest FileVerifier::hashFile(const std::filesystem::path& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return {};
    }
    Sha256 digest;
    std::vector<unsigned char> buffer(kBlockSize);
    // A read error ends the data like the end of the file does.
    while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
        digest.update(buffer.data(), read);
    }
    return {true, digest.finish()};
}

std::string FileVerifier::sha256File(const std::filesystem::path& path) {
    FileDigest digest = hashFile(path);
    if (!digest.opened) {
        spdlog::error("Cannot open file for hashing: {}", logEscaped(path.string()));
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
        spdlog::error("Cannot open file for hashing: {}", logEscaped(path.string()));
        return false;
    }
    if (digest.digest.empty()) {
        return false;
    }
    if (digest.digest != expected) {
        spdlog::warn("Hash mismatch for {}: expected={}, actual={}", logEscaped(path.string()),
                     logEscaped(expected), digest.digest);
        return false;
    }
    return true;
}

} // namespace qel::core
