#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// Builds an archive in memory, so a test can store any path or link target it likes. TarGz is a
// pax tar compressed with gzip by libarchive's writer; Zip is written by hand, entries stored
// uncompressed, and cannot hold hard links. StreamedZip is written by libarchive's writer with
// no sizes stated, so each entry's sizes follow its data, and ends in a comment long enough that
// libarchive's reader does not find the central directory and reads the entries as a stream.
class TestArchive {
public:
    enum class Format { TarGz, Zip, StreamedZip };

    explicit TestArchive(Format format)
        : m_format(format) {}

    TestArchive& file(const std::string& path, const std::string& content, int mode = 0644);
    TestArchive& directory(const std::string& path, int mode = 0755);
    TestArchive& symlink(const std::string& path, const std::string& target);
    // A hard link that carries data of its own, which is written through the link.
    TestArchive& hardlink(const std::string& path, const std::string& target,
                          const std::string& content = {});
    // A named pipe or a device (fileType one of libarchive's AE_IFIFO, AE_IFCHR, AE_IFBLK).
    TestArchive& node(const std::string& path, unsigned fileType, unsigned major = 0,
                      unsigned minor = 0);

    // Give the entry added last an access ACL granting the account uid read, write and
    // execute, on a folder a default ACL as well (TarGz only).
    TestArchive& acl(unsigned uid);
    // Give the entry added last file flags in libarchive's text form, e.g. "nodump" (TarGz only).
    TestArchive& fileFlags(const std::string& flags);

    // The same entries give the same bytes at any time, so a test may build them again.
    std::string bytes() const;

    // A gzip stream of the data repeated the given number of times, built piece by piece, so a
    // test can make a small answer that inflates far beyond its size.
    static std::string gzipped(const std::string& data, std::size_t times = 1);

private:
    std::string zipBytes() const;
    // Written by libarchive: a gzipped pax tar, or a zip whose entries state no size.
    std::string writtenBytes() const;

    enum class Kind { File, Directory, Symlink, Hardlink, Node };
    struct Entry {
        Kind kind;
        std::string path;
        std::string content;
        std::string target;
        int mode;
        unsigned fileType = 0;
        unsigned major = 0;
        unsigned minor = 0;
        std::optional<unsigned> aclUid = std::nullopt;
        std::string fileFlags = {};
    };

    Format m_format;
    std::vector<Entry> m_entries;
};

} // namespace qel::test
