#pragma once

#include <filesystem>
#include <string>

namespace qel::platform {

// Replaces a file's whole content so that a crash or a failed write leaves either the old file or
// the whole new one: the text goes to a file beside the target, is synced and renamed over it.
// The existing file's mode stays, and a symbolic link keeps pointing where it did: the file it
// leads to is the one replaced.
class FileReplacer {
public:
    // Answers an error text naming the step that failed, empty on success.
    static std::string replace(const std::filesystem::path& target, const std::string& content);
};

} // namespace qel::platform
