#include "core/RuntimeArchiveExtractor.h"

#include "platform/LogEscape.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArchiveBlockSize = 65536;
// The writer refuses to write anything through a link that is already on disk: a link that
// later entries re-point could otherwise carry a write, or the mode and time it applies to
// folders only when it closes, outside the destination. The archive's ACLs and file flags are
// not applied: an ACL could let another account write the runtime the player runs.
constexpr int kExtractOptions =
    ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
// Bits a stored mode loses: no runtime file needs to run as its owner or group, and none may be
// written by another account, since the player runs it (as tar does under the usual umask).
constexpr mode_t kDroppedModeBits = S_ISUID | S_ISGID | S_IWGRP | S_IWOTH;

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

std::string errorText(archive* handle, const char* unstated = "unknown error") {
    const char* text = archive_error_string(handle);
    return text ? text : unstated;
}

// The reader states no reason when the file ends where a header should begin.
std::string readErrorText(archive* reader) {
    return errorText(reader, "the archive ends early");
}

// Refusals and libarchive's errors quote the archive's own names, so they are logged escaped.
void logHeaderError(std::string_view text) {
    spdlog::error("extract header error: {}", platform::logEscaped(text));
}

void logWriteError(std::string_view text) {
    spdlog::error("extract write error: {}", platform::logEscaped(text));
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
std::optional<std::string> symlinkRefusal(const WrittenLink& link, const fs::path& root) {
    const fs::path linkDir = link.name.empty() ? fs::path("..") : link.name.parent_path();
    if (leavesLexically((linkDir / link.target).lexically_normal()) ||
        !landsWithin(root, root / linkDir / link.target)) {
        return fmt::format("symbolic link {} -> {} leaves the destination", link.name.string(),
                           link.target);
    }
    return std::nullopt;
}

std::optional<std::string> hardlinkRefusal(const fs::path& name, const fs::path& root,
                                           const fs::path& target) {
    if (target.is_absolute() || hasDotDot(target) || !landsWithin(root, root / target)) {
        return fmt::format("hard link {} -> {} leaves the destination", name.string(),
                           target.string());
    }
    return std::nullopt;
}

// The disk writer makes a hard link with link(2), which links a symbolic link itself: the new
// name is then a symbolic link whose target reads from the new name's folder. Answers that
// target (empty when it cannot be read; no link has an empty one).
std::optional<std::string> hardlinkedLinkTarget(const fs::path& destination, const char* hardlink) {
    std::error_code error;
    const fs::path target = destination / hardlink;
    if (!fs::is_symlink(fs::symlink_status(target, error))) {
        return std::nullopt;
    }
    return fs::read_symlink(target, error).string();
}

// Why the entry may not be written below the resolved destination root, or nothing when it may.
// A link the entry makes is put into link, to be checked again once every entry is written.
std::optional<std::string> confinementRefusal(archive_entry* entry, const fs::path& name,
                                              const fs::path& root,
                                              std::optional<WrittenLink>& link) {
    const fs::path placed = root / name;
    if (name.is_absolute() || hasDotDot(name) ||
        (!name.empty() && !landsWithin(root, placed.parent_path())) || !landsWithin(root, placed)) {
        return fmt::format("entry {} leaves the destination", name.string());
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        if (auto refusal = hardlinkRefusal(name, root, hardlink)) {
            return refusal;
        }
        if (auto target = hardlinkedLinkTarget(root, hardlink)) {
            if (target->empty()) {
                return fmt::format("hard link {} -> {} to an unreadable link", name.string(),
                                   hardlink);
            }
            link = WrittenLink{name, std::move(*target)};
        }
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target) {
            return fmt::format("symbolic link {} without a target", name.string());
        }
        link = WrittenLink{name, target};
    }
    return link ? symlinkRefusal(*link, root) : std::nullopt;
}

// Only what a runtime is made of is written: no pipes, devices or sockets, and nothing that
// would take the destination's own place. A hard link only links what is already written.
std::optional<std::string> kindRefusal(archive_entry* entry, const char* stored,
                                       const fs::path& name) {
    const auto type = archive_entry_filetype(entry);
    const bool linked = archive_entry_hardlink(entry) != nullptr;
    if (!linked && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return fmt::format("entry {} is not a file, folder or link", name.string());
    }
    if (*stored == '\0') {
        return std::string("entry with an empty name");
    }
    if (name.empty() && (linked || type != AE_IFDIR)) {
        return fmt::format("entry {} would replace the destination", stored);
    }
    return std::nullopt;
}

void placeUnder(archive_entry* entry, const fs::path& name, const fs::path& destination) {
    archive_entry_set_pathname(entry, (destination / name).c_str());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    }
}

void dropUnsafeModeBits(archive_entry* entry) {
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~kDroppedModeBits);
}

class Unpacking {
public:
    Unpacking(archive* reader, archive* writer, const fs::path& destination,
              const RuntimeArchiveExtractor::Ceiling& ceiling)
        : m_reader(reader)
        , m_writer(writer)
        , m_root(resolvedRoot(destination))
        , m_ceiling(ceiling) {}

    bool run() {
        const bool unpacked = writeEntries() && linksStillConfined();
        if (!unpacked) {
            dropLinks();
        }
        // Applies the folders' modes and times, which the writer defers to its close.
        archive_write_close(m_writer);
        return unpacked;
    }

private:
    // Every name is placed under the resolved destination, so that the writer, which refuses
    // to write through any link on the way, accepts a destination reached through a link.
    static fs::path resolvedRoot(const fs::path& destination) {
        std::error_code error;
        fs::path root = fs::weakly_canonical(destination, error);
        return error ? destination : root;
    }

    // Only the archive's proper end counts as done: a header that cannot be read whole (a cut
    // or damaged archive) fails the unpacking instead of leaving the runtime half written.
    bool writeEntries() {
        archive_entry* entry = nullptr;
        std::int64_t entries = 0;
        int result = ARCHIVE_OK;
        while ((result = archive_read_next_header(m_reader, &entry)) == ARCHIVE_OK) {
            if (++entries > m_ceiling.entries) {
                logHeaderError(
                    fmt::format("archive holds more than {} entries", m_ceiling.entries));
                return false;
            }
            if (!writeEntry(entry)) {
                return false;
            }
        }
        if (result != ARCHIVE_EOF) {
            logHeaderError(readErrorText(m_reader));
            return false;
        }
        return true;
    }

    bool writeEntry(archive_entry* entry) {
        const char* stored = archive_entry_pathname(entry);
        if (!stored) {
            logHeaderError("entry without a readable path");
            return false;
        }
        const fs::path name = normalisedName(stored);
        std::optional<WrittenLink> link;
        auto refusal = confinementRefusal(entry, name, m_root, link);
        if (!refusal) {
            refusal = kindRefusal(entry, stored, name);
        }
        if (!refusal) {
            refusal = sizeRefusal(entry);
        }
        if (refusal) {
            logHeaderError(*refusal);
            return false;
        }
        // The destination keeps its own mode and time, whatever "." carries.
        if (name.empty()) {
            return true;
        }
        if (link) {
            m_links.push_back(std::move(*link));
        }
        dropUnsafeModeBits(entry);
        placeUnder(entry, name, m_root);
        if (archive_write_header(m_writer, entry) < ARCHIVE_WARN) {
            logHeaderError(errorText(m_writer));
            return false;
        }
        // Copied whatever size is stated: a streamed zip states none before the data.
        const bool copied = copyEntryData();
        archive_write_finish_entry(m_writer);
        return copied;
    }

    std::optional<std::string> sizeRefusal(archive_entry* entry) {
        if (archive_entry_size_is_set(entry)) {
            m_bytes += std::max<std::int64_t>(archive_entry_size(entry), 0);
            m_declared = std::max<std::int64_t>(archive_entry_size(entry), 0);
        } else {
            m_declared = 0;
        }
        return m_bytes > m_ceiling.bytes ? std::optional(bytesRefusal()) : std::nullopt;
    }

    std::string bytesRefusal() const {
        return fmt::format("archive unpacks to more than {} bytes", m_ceiling.bytes);
    }

    // False, logged, when the data cannot be read to its end (cut off, or shorter than stated),
    // a block cannot be written in full or the runtime grows past its ceiling (an entry whose
    // size was not stated counts as it is read).
    bool copyEntryData() {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        std::int64_t read = 0;
        int result = ARCHIVE_OK;
        while ((result = archive_read_data_block(m_reader, &block, &size, &offset)) == ARCHIVE_OK) {
            read += static_cast<std::int64_t>(size);
            if (read > m_declared) {
                m_bytes += read - m_declared;
                m_declared = read;
            }
            if (m_bytes > m_ceiling.bytes) {
                logWriteError(bytesRefusal());
                return false;
            }
            // A full disk comes back as a warning ("Write failed"), not as an error.
            if (archive_write_data_block(m_writer, block, size, offset) != ARCHIVE_OK) {
                logWriteError(errorText(m_writer));
                return false;
            }
        }
        if (result != ARCHIVE_EOF) {
            logWriteError(readErrorText(m_reader));
            return false;
        }
        return true;
    }

    // Each link was checked against what existed when it was written; later entries can turn
    // an earlier target into a way out (a -> "n/..", then n -> "."), so all are checked again.
    bool linksStillConfined() const {
        for (const WrittenLink& link : m_links) {
            if (const auto refusal = symlinkRefusal(link, m_root)) {
                logHeaderError(*refusal);
                return false;
            }
        }
        return true;
    }

    // Run before the writer closes on a refused archive, so that no folder mode or time it
    // still has to apply can follow a link out. The folders holding a link are real ones: the
    // writer wrote nothing through a link, and a folder that holds something is never replaced.
    void dropLinks() const {
        for (auto link = m_links.rbegin(); link != m_links.rend(); ++link) {
            const fs::path placed = m_root / link->name;
            std::error_code ignored;
            if (fs::is_symlink(fs::symlink_status(placed, ignored))) {
                fs::remove(placed, ignored);
            }
        }
    }

    archive* m_reader;
    archive* m_writer;
    fs::path m_root;
    const RuntimeArchiveExtractor::Ceiling& m_ceiling;
    std::vector<WrittenLink> m_links;
    std::int64_t m_bytes = 0;
    // The current entry's size as stated, or as read so far when more arrives.
    std::int64_t m_declared = 0;
};

} // namespace

RuntimeArchiveExtractor::RuntimeArchiveExtractor(fs::path destination)
    : RuntimeArchiveExtractor(std::move(destination), Ceiling{}) {}

RuntimeArchiveExtractor::RuntimeArchiveExtractor(fs::path destination, Ceiling ceiling)
    : m_destination(std::move(destination))
    , m_ceiling(ceiling) {}

bool RuntimeArchiveExtractor::extract(const fs::path& archivePath) const {
    ReadArchive reader(archive_read_new());
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    WriteArchive writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), kExtractOptions);
    archive_write_disk_set_standard_lookup(writer.get());

    if (archive_read_open_filename(reader.get(), archivePath.c_str(), kArchiveBlockSize) !=
        ARCHIVE_OK) {
        spdlog::error("Cannot open archive {}: {}", platform::logEscaped(archivePath.string()),
                      platform::logEscaped(errorText(reader.get())));
        return false;
    }
    return Unpacking(reader.get(), writer.get(), m_destination, m_ceiling).run();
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
    logHeaderError(fmt::format("{} leaves the destination", path.string()));
    return false;
}

} // namespace qel::core
