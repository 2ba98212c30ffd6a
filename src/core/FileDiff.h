/*
 * Pairs a pack file with whether it needs an update.
 */
#pragma once

#include "models/PackFile.h"

namespace qel::core {

struct FileDiff {
    models::PackFile file;
    bool needsUpdate = false;
};

} // namespace qel::core
