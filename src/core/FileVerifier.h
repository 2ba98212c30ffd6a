#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace qel::core {

// SHA-256 digests as 64 lowercase hexadecimal characters; the empty string means failure.
class FileVerifier {
public:
    FileVerifier() = delete;

    // A digest fed piece by piece, for bytes that pass by once (a download as it is written).
    class Sha256 {
    public:
        Sha256();
        ~Sha256();
        Sha256(const Sha256&) = delete;
        Sha256& operator=(const Sha256&) = delete;

        void update(const void* data, std::size_t size);
        // The digest of everything fed; empty when any step failed. Call once.
        std::string finish();

    private:
        struct ContextDeleter {
            void operator()(evp_md_ctx_st* context) const;
        };
        std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
    };

    // A file's digest without any log line, for callers that log in an order of their own.
    struct FileDigest {
        bool opened = false;
        std::string digest; // empty when the file could not be opened or hashed
    };

    // The in-memory twin of sha256File; only tests call it yet.
    static std::string sha256Data(const std::string& data);
    static std::string sha256File(const std::filesystem::path& path);
    static std::string sha256File(const std::string& path);
    static FileDigest hashFile(const std::filesystem::path& path);
    // True when the expected digest is empty or equals the file's digest byte for byte.
    static bool verify(const std::filesystem::path& path, const std::string& expected);
    // verify's verdict and log lines for a digest of the file taken beforehand.
    static bool judge(const std::filesystem::path& path, const std::string& expected,
                      const FileDigest& digest);
};

} // namespace qel::core
