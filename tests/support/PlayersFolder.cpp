#include "support/PlayersFolder.h"

namespace qel::test {

PlayersFolder::PlayersFolder() {
    folder.write("photo.jpg", "a photo");
    folder.write("deep/er/old.jpg", "an old photo");
    folder.write("a.jar", "jar"); // a copy of a pack file
    before = filesBelow(folder.path());
}

} // namespace qel::test
