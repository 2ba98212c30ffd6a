// Times ManifestManager::diffManifest over a pack whose sizes and digests are all correct, and
// reports the process's peak memory before and after the diff.
//
// Usage: diff_bench <pack-dir> <sha256sum-list>
// The list is sha256sum's output for the pack's files, run from inside the pack folder.

#include "core/ManifestManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

namespace {

long peakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

qel::models::PackManifest manifestFromList(const std::filesystem::path& pack,
                                           const std::filesystem::path& list) {
    qel::models::PackManifest manifest;
    std::ifstream in(list);
    std::string digest;
    std::string path;
    // sha256sum lines are "<digest>  <path>".
    while (in >> digest && std::getline(in >> std::ws, path)) {
        const auto size = static_cast<int64_t>(std::filesystem::file_size(pack / path));
        manifest.files.push_back({path, digest, size});
    }
    return manifest;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: diff_bench <pack-dir> <sha256sum-list>\n";
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    const std::filesystem::path pack = argv[1];
    const qel::models::PackManifest manifest = manifestFromList(pack, argv[2]);
    int64_t bytes = 0;
    for (const auto& file : manifest.files) {
        bytes += file.size;
    }

    const auto bySize = [](const auto& left, const auto& right) {
        return left.size < right.size;
    };
    qel::models::PackManifest smallest;
    smallest.files = {*std::min_element(manifest.files.begin(), manifest.files.end(), bySize)};
    qel::models::PackManifest largest;
    largest.files = {*std::max_element(manifest.files.begin(), manifest.files.end(), bySize)};

    qel::core::ManifestManager manager;
    // The first hash initialises OpenSSL's providers; keep that out of the figures.
    manager.diffManifest(smallest, pack);
    const long rssBefore = peakRssKib();
    // The largest file alone: hashing it must not raise the peak beyond one buffer.
    manager.diffManifest(largest, pack);
    const long rssLargest = peakRssKib();

    const auto start = std::chrono::steady_clock::now();
    const auto diffs = manager.diffManifest(manifest, pack);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const long rssAfter = peakRssKib();

    std::size_t flagged = 0;
    for (const auto& diff : diffs) {
        flagged += diff.needsUpdate ? 1 : 0;
    }
    std::printf("files=%zu bytes=%lld seconds=%.6f flagged=%zu rss_before_kib=%ld "
                "largest_bytes=%lld rss_largest_kib=%ld rss_peak_kib=%ld\n",
                manifest.files.size(), static_cast<long long>(bytes), seconds.count(), flagged,
                rssBefore, static_cast<long long>(largest.files[0].size), rssLargest, rssAfter);
    return flagged == 0 ? 0 : 1;
}
