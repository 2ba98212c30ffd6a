#include "core/FileVerifier.h"

#include <array>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <vector>

namespace qel::core {
namespace {

constexpr std::size_t kBlockSize = 65536;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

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

DigestContext newSha256Context() {
    DigestContext context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        context.reset();
    }
    return context;
}

std::string finish(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
        return {};
    }
    return bytesToHex(digest.data(), length);
}

} // namespace

std::string FileVerifier::sha256Data(const std::string& data) {
    const DigestContext context = newSha256Context();
    if (!context || EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1) {
        return {};
    }
    return finish(context.get());
}

std::string FileVerifier::sha256File(const std::filesystem::path& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        spdlog::error("Cannot open file for hashing: {}", path.string());
        return {};
    }
    const DigestContext context = newSha256Context();
    if (!context) {
        return {};
    }
    std::vector<unsigned char> buffer(kBlockSize);
    // A read error ends the data like the end of the file does.
    while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
        if (EVP_DigestUpdate(context.get(), buffer.data(), read) != 1) {
            return {};
        }
    }
    return finish(context.get());
}

std::string FileVerifier::sha256File(const std::string& path) {
    return sha256File(std::filesystem::path(path));
}

bool FileVerifier::verify(const std::filesystem::path& path, const std::string& expected) {
    if (expected.empty()) {
        return true;
    }
    const std::string actual = sha256File(path);
    if (actual.empty()) {
        return false;
    }
    if (actual != expected) {
        spdlog::warn("Hash mismatch for {}: expected={}, actual={}", path.string(), expected,
                     actual);
        return false;
    }
    return true;
}

} // namespace qel::core
