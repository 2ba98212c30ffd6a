#include "core/RuntimeArchiveExtractor.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArchiveBlockSize = 65536;
constexpr int kExtractOptions =
    ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS;

struct ReadArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

struct WrittenLink {
    fs::path name;
    std::string target;
};

std::string errorText(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown error";
}

// The name as the disk writer uses it: it drops a trailing "/" or "/.", so "jdk/" and "jdk/."
// both name "jdk", and "" or "." name the destination itself (answered as an empty name).
fs::path normalisedName(const char* stored) {
    fs::path name = fs::path(stored).lexically_normal();
    if (!name.empty() && !name.has_filename()) {
        name = name.parent_path();
    }
    return name == "." ? fs::path() : name;
}

bool hasDotDot(const fs::path& path) {
    return std::any_of(path.begin(), path.end(),
                       [](const fs::path& component) { return component == ".."; });
}

bool leavesLexically(const fs::path& normalized) {
    return normalized.is_absolute() || (!normalized.empty() && *normalized.begin() == "..");
}

// Where the path ends up once the links already on disk are followed, checked against the
// resolved destination. Needed besides the lexical rules: links that each stay inside can still
// combine into a way out (a link "d" -> "." makes "d/e" -> ".." point above the destination).
bool landsWithin(const fs::path& root, const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) {
        return false;
    }
    const fs::path relative = resolved.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// A link named like the destination sits in the destination's parent, so its target is taken
// from there.
std::optional<std::string> symlinkRefusal(const WrittenLink& link, const fs::path& destination,
                                          const fs::path& root) {
    const fs::path linkDir = link.name.empty() ? fs::path("..") : link.name.parent_path();
    if (leavesLexically((linkDir / link.target).lexically_normal()) ||
        !landsWithin(root, destination / linkDir / link.target)) {
        return fmt::format("symbolic link {} -> {} leaves the destination", link.name.string(),
                           link.target);
    }
    return std::nullopt;
}

std::optional<std::string> hardlinkRefusal(const fs::path& name, const fs::path& destination,
                                           const fs::path& root, const fs::path& target) {
    if (target.is_absolute() || hasDotDot(target) || !landsWithin(root, destination / target)) {
        return fmt::format("hard link {} -> {} leaves the destination", name.string(),
                           target.string());
    }
    return std::nullopt;
}

// Why the entry may not be written below the destination, or nothing when it may.
std::optional<std::string> confinementRefusal(archive_entry* entry, const fs::path& name,
                                              const fs::path& destination, const fs::path& root) {
    const fs::path placed = destination / name;
    if (name.is_absolute() || hasDotDot(name) ||
        (!name.empty() && !landsWithin(root, placed.parent_path())) || !landsWithin(root, placed)) {
        return fmt::format("entry {} leaves the destination", name.string());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target) {
            return fmt::format("symbolic link {} without a target", name.string());
        }
        return symlinkRefusal({name, target}, destination, root);
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        return hardlinkRefusal(name, destination, root, hardlink);
    }
    return std::nullopt;
}

void placeUnder(archive_entry* entry, const fs::path& name, const fs::path& destination) {
    archive_entry_set_pathname(entry, (destination / name).c_str());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    }
}

// False when a block cannot be written in full; a failing read just ends the entry.
bool copyEntryData(archive* reader, archive* writer) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (archive_read_data_block(reader, &block, &size, &offset) == ARCHIVE_OK) {
        // A full disk comes back as a warning ("Write failed"), not as an error.
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            return false;
        }
    }
    return true;
}

class Unpacking {
public:
    Unpacking(archive* reader, archive* writer, const fs::path& destination)
        : m_reader(reader)
        , m_writer(writer)
        , m_destination(destination)
        , m_root(resolvedRoot(destination)) {}

    bool run() {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(m_reader, &entry) == ARCHIVE_OK) {
            if (!writeEntry(entry)) {
                return false;
            }
        }
        return linksStillConfined();
    }

private:
    static fs::path resolvedRoot(const fs::path& destination) {
        std::error_code ignored;
        return fs::weakly_canonical(destination, ignored);
    }

    bool writeEntry(archive_entry* entry) {
        const char* stored = archive_entry_pathname(entry);
        if (!stored) {
            spdlog::error("extract header error: {}", "entry without a readable path");
            return false;
        }
        const fs::path name = normalisedName(stored);
        if (const auto refusal = confinementRefusal(entry, name, m_destination, m_root)) {
            spdlog::error("extract header error: {}", *refusal);
            return false;
        }
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            m_links.push_back({name, archive_entry_symlink(entry)});
        }
        placeUnder(entry, name, m_destination);
        if (archive_write_header(m_writer, entry) < ARCHIVE_WARN) {
            spdlog::error("extract header error: {}", errorText(m_writer));
            return false;
        }
        if (archive_entry_size(entry) > 0 && !copyEntryData(m_reader, m_writer)) {
            spdlog::error("extract write error: {}", errorText(m_writer));
            archive_write_finish_entry(m_writer);
            return false;
        }
        archive_write_finish_entry(m_writer);
        return true;
    }

    // Each link was checked against what existed when it was written; later entries can turn
    // an earlier target into a way out (a -> "n/..", then n -> "."), so all are checked again.
    bool linksStillConfined() const {
        for (const WrittenLink& link : m_links) {
            if (const auto refusal = symlinkRefusal(link, m_destination, m_root)) {
                spdlog::error("extract header error: {}", *refusal);
                return false;
            }
        }
        return true;
    }

    archive* m_reader;
    archive* m_writer;
    const fs::path& m_destination;
    fs::path m_root;
    std::vector<WrittenLink> m_links;
};

} // namespace

RuntimeArchiveExtractor::RuntimeArchiveExtractor(fs::path destination)
    : m_destination(std::move(destination)) {}

bool RuntimeArchiveExtractor::extract(const fs::path& archivePath) const {
    ReadArchive reader(archive_read_new());
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    WriteArchive writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), kExtractOptions);
    archive_write_disk_set_standard_lookup(writer.get());

    if (archive_read_open_filename(reader.get(), archivePath.c_str(), kArchiveBlockSize) !=
        ARCHIVE_OK) {
        spdlog::error("Cannot open archive {}: {}", archivePath.string(), errorText(reader.get()));
        return false;
    }
    return Unpacking(reader.get(), writer.get(), m_destination).run();
}

bool RuntimeArchiveExtractor::holds(const fs::path& path) const {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return true;
    }
    const fs::path root = fs::canonical(m_destination, error);
    if (!error && landsWithin(root, path)) {
        return true;
    }
    spdlog::error("extract header error: {}",
                  fmt::format("{} leaves the destination", path.string()));
    return false;
}

} // namespace qel::core
