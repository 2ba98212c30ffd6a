#pragma once

#include <cstdint>
#include <string>

namespace qel::network {

// Counters of the running download batch, carried by the progress signals.
struct DownloadProgress {
    int totalFiles = 0;
    int completedFiles = 0;
    int failedFiles = 0;
    int64_t totalBytes = 0;
    int64_t downloadedBytes = 0;
    std::string currentFile; // not filled yet: the manager leaves it empty
    int64_t currentFileBytes = 0;
    int64_t currentFileTotal = 0;
};

} // namespace qel::network
