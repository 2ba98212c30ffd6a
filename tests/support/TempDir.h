#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Writes a file below the directory (parents created) and answers its full path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path m_path;
};

// A temporary data directory: XDG_DATA_HOME points at it and Paths::init() has run, so every
// Paths getter answers a place inside it. The previous XDG_DATA_HOME comes back afterwards.
class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();

    const std::filesystem::path& root() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::string m_previousXdg;
    bool m_hadXdg = false;
};

std::string readFile(const std::filesystem::path& path);

} // namespace qel::test
