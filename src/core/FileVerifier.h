#pragma once

#include <filesystem>
#include <string>

namespace qel::core {

// SHA-256 digests as 64 lowercase hexadecimal characters; the empty string means failure.
class FileVerifier {
public:
    FileVerifier() = delete;

    static std::string sha256Data(const std::string& data);
    static std::string sha256File(const std::filesystem::path& path);
    static std::string sha256File(const std::string& path);
    // True when the expected digest is empty or equals the file's digest byte for byte.
    static bool verify(const std::filesystem::path& path, const std::string& expected);
};

} // namespace qel::core
