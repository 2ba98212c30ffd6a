#pragma once

#include <cstdint>
#include <filesystem>

namespace qel::core {

// Unpacks a runtime archive below one destination folder with libarchive, refusing every entry
// or link that would reach outside it. The format comes from the archive's content.
class RuntimeArchiveExtractor {
public:
    // What one runtime may unpack to, far above any real one; an archive that needs more is
    // refused.
    struct Ceiling {
        std::int64_t bytes = std::int64_t{2} << 30;
        std::int64_t entries = 100000;
    };

    explicit RuntimeArchiveExtractor(std::filesystem::path destination);
    RuntimeArchiveExtractor(std::filesystem::path destination, Ceiling ceiling);

    // False when the archive cannot be opened, an entry is refused, or a header or data write
    // fails; the reason has been logged.
    bool extract(const std::filesystem::path& archivePath) const;
    // False, with the refusal logged, when the path exists and, every link followed, lies
    // outside the destination.
    bool holds(const std::filesystem::path& path) const;

private:
    std::filesystem::path m_destination;
    Ceiling m_ceiling;
};

} // namespace qel::core
