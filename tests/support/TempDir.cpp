/*
 * Creates throwaway directories and clears them in a destructor that swallows errors. TempDataDir
 * builds on TempDir: its directory exists before the constructor changes the environment, and goes
 * only after the destructor has put the variable back.
 */
#include "support/TempDir.h"

#include "platform/Paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qel::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "didoraruruz-test-XXXXXX");
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ignored);
         !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Links are skipped because permissions() follows them and would change a directory
        // outside this one.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative,
                                     const std::string& content) const {
    // relative must not begin with a slash: operator/ would then drop m_path.
    const auto target = m_path / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
    return target;
}

TempDataDir::TempDataDir() {
    // The flag tells a variable set to an empty string from one that was not set, so each is put
    // back as it was.
    if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
        m_hadXdg = true;
        m_previousXdg = xdg;
    }
    setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
    platform::Paths::init();
}

TempDataDir::~TempDataDir() {
    if (m_hadXdg) {
        setenv("XDG_DATA_HOME", m_previousXdg.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace qel::test
