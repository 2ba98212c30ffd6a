#pragma once

#include "support/PackInstallerFixture.h"
#include "support/TempDir.h"

#include <filesystem>

namespace qel::test {

// A folder of the player's outside the launcher's data, which no install may touch.
struct PlayersFolder {
    PlayersFolder();
    std::filesystem::path path() const { return folder.path(); }
    bool untouched() const { return filesBelow(folder.path()) == before; }

    TempDir folder;
    FileMap before;
};

} // namespace qel::test
