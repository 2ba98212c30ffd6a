#pragma once

#include <cstdint>
#include <string>

namespace qel::network {

// One file of a download batch.
struct DownloadTask {
    std::string url;
    std::string destPath;
    std::string sha256; // lowercase hex; empty means the file is not checked
    int64_t size = 0;   // summed into the batch total; when above 0, the most the file may hold
    std::string bearerToken;
};

} // namespace qel::network
