/*
 * Builds zip, pax tar and gzip data in memory from a list of entries that chained calls append.
 * bytes() picks the route by m_format: Format::Zip is assembled by hand in zipBytes(), while the
 * other formats go through libarchive in writtenBytes(), which collects its output in a string
 * through a callback. Dates are fixed and the gzip timestamp is switched off, so the clock does
 * not enter the result. Writer errors, and hard links asked of a zip, come out as exceptions.
 */
#include "support/TestArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace qel::test {
namespace {

// The write callback given to archive_write_open(), with the output string as its client data.
// Answering the full length tells libarchive that the whole block was taken.
la_ssize_t appendToString(archive*, void* target, const void* buffer, size_t length) {
    static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

void check(archive* writer, int result) {
    // libarchive's codes fall as they get worse: ARCHIVE_OK is 0, ARCHIVE_WARN -20, ARCHIVE_FAILED
    // -25 and ARCHIVE_FATAL -30. A warning therefore passes, and anything below it throws.
    if (result < ARCHIVE_WARN) {
        throw std::runtime_error(archive_error_string(writer));
    }
}

// The gzip header would carry the clock's second, so two builds of one archive a second apart
// differ; tests compare an archive with what was stored or digested from an earlier build.
void addTimelessGzip(archive* writer) {
    check(writer, archive_write_add_filter_gzip(writer));
    // The null value switches the option off. The filter has to be added first, because the option
    // is addressed to it by name.
    check(writer, archive_write_set_filter_option(writer, "gzip", "timestamp", nullptr));
}

// The CRC-32 that zip headers carry, worked out bit by bit without a table. Empty data gives 0,
// which is what folders get.
std::uint32_t crc32Of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction makes a mask from the lowest bit: 1 gives all ones and applies the
            // polynomial, 0 gives zero and leaves a plain shift.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Zip numbers are stored low byte first: 0x0102 goes out as 02 01. Higher bits than the lowest 16
// are dropped.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// 14 November 2023, midnight, in the MS-DOS form that zip headers carry.
constexpr std::uint32_t kDosDate = ((2023 - 1980) << 9) | (11 << 5) | 14;
// The high byte 3 names Unix as the host system, which tells a reader to take the mode from the
// upper half of the external attributes.
constexpr std::uint32_t kMadeByUnix = (3 << 8) | 20;
constexpr std::uint32_t kVersionNeeded = 20;

// The fields that the local and the central header share, from "version needed" on.
void putCommonFields(std::string& out, std::uint32_t crc, const std::string& data,
                     const std::string& name) {
    put16(out, kVersionNeeded);
    put16(out, 0); // flags
    put16(out, 0); // stored, no compression
    put16(out, 0); // time
    // The year since 1980 sits from bit 9 up, the month in bits 5 to 8 and the day below: 43, 11
    // and 14 pack to 0x576E.
    put16(out, kDosDate);
    put32(out, crc);
    // Compressed size, then uncompressed size; they are equal because the data is stored as it is.
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0); // extra field length
}

// A named entry for the account with read, write and execute, and the mask it needs.
void grantAll(archive_entry* entry, int type, unsigned uid) {
    constexpr int kAll =
        ARCHIVE_ENTRY_ACL_READ | ARCHIVE_ENTRY_ACL_WRITE | ARCHIVE_ENTRY_ACL_EXECUTE;
    archive_entry_acl_add_entry(entry, type, kAll, ARCHIVE_ENTRY_ACL_USER, static_cast<int>(uid),
                                nullptr);
    archive_entry_acl_add_entry(entry, type, kAll, ARCHIVE_ENTRY_ACL_MASK, -1, nullptr);
}

// Gives the account full access through the entry's access ACL. A folder also gets a default ACL,
// which new files inside it inherit; there the owner, group and others get read alone, and the
// named account gets everything.
void addAcl(archive_entry* entry, unsigned uid, bool folder) {
    grantAll(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, uid);
    if (folder) {
        // A default ACL also needs the entries that an access ACL takes from the mode.
        for (const int tag :
             {ARCHIVE_ENTRY_ACL_USER_OBJ, ARCHIVE_ENTRY_ACL_GROUP_OBJ, ARCHIVE_ENTRY_ACL_OTHER}) {
            archive_entry_acl_add_entry(entry, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT,
                                        ARCHIVE_ENTRY_ACL_READ, tag, -1, nullptr);
        }
        grantAll(entry, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, uid);
    }
}

// libarchive's reader looks for the end of the central directory only in a zip's last 16 KiB;
// past a longer comment it finds none and reads the entries from the start, as from a stream.
std::string withLongComment(std::string zip) {
    constexpr std::size_t kEndRecordSize = 22;
    constexpr std::uint32_t kCommentSize = 20 * 1024;
    if (zip.size() < kEndRecordSize) {
        throw std::logic_error("zip without an end record");
    }
    // This works on an archive that ends in a record without a comment, so that its last two bytes
    // are the length field. The new length, 20480, fits the field's 16 bits and goes out as 00 50.
    zip.resize(zip.size() - 2); // the comment length, 0 as written
    put16(zip, kCommentSize);
    zip.append(kCommentSize, '#');
    return zip;
}

} // namespace

TestArchive& TestArchive::file(const std::string& path, const std::string& content, int mode) {
    m_entries.push_back({Kind::File, path, content, {}, mode});
    return *this;
}

TestArchive& TestArchive::directory(const std::string& path, int mode) {
    m_entries.push_back({Kind::Directory, path, {}, {}, mode});
    return *this;
}

TestArchive& TestArchive::symlink(const std::string& path, const std::string& target) {
    m_entries.push_back({Kind::Symlink, path, {}, target, 0777});
    return *this;
}

TestArchive& TestArchive::hardlink(const std::string& path, const std::string& target,
                                   const std::string& content) {
    // The content is kept besides the target, so a tar can hold a hard link entry that carries
    // data of its own.
    m_entries.push_back({Kind::Hardlink, path, content, target, 0644});
    return *this;
}

TestArchive& TestArchive::node(const std::string& path, unsigned fileType, unsigned major,
                               unsigned minor) {
    m_entries.push_back({Kind::Node, path, {}, {}, 0644, fileType, major, minor});
    return *this;
}

// Changes the entry added last, as fileFlags() does, so an entry must have been added before.
// zipBytes() uses neither setting.
TestArchive& TestArchive::acl(unsigned uid) {
    m_entries.back().aclUid = uid;
    return *this;
}

TestArchive& TestArchive::fileFlags(const std::string& flags) {
    m_entries.back().fileFlags = flags;
    return *this;
}

std::string TestArchive::bytes() const {
    return m_format == Format::Zip ? zipBytes() : writtenBytes();
}

// Written by hand, so a name that libarchive's zip writer refuses ("") can be stored as well.
// Each entry is stored uncompressed with Unix mode bits; a link keeps its target as its data.
std::string TestArchive::zipBytes() const {
    std::string output;
    // Grows alongside the output, because the central directory has to follow the last entry but
    // repeats the fields of each local header.
    std::string central;
    for (const auto& item : m_entries) {
        std::uint32_t mode = 0;
        std::string data;
        switch (item.kind) {
        case Kind::Directory:
            // The file type bits join the permissions, as in a Unix st_mode: a file with 0644
            // becomes 0100644.
            mode = 0040000 | item.mode;
            break;
        case Kind::Symlink:
            mode = 0120000 | item.mode;
            data = item.target;
            break;
        case Kind::File:
            mode = 0100000 | item.mode;
            data = item.content;
            break;
        case Kind::Node:
            // The caller supplies the type bits here. The device numbers are not stored on this
            // route.
            mode = item.fileType | item.mode;
            break;
        case Kind::Hardlink:
            throw std::logic_error("zip archives have no hard links");
        }
        const std::uint32_t crc = crc32Of(data);
        // Taken before the local header is written, since the central directory must point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(output.size());
        put32(output, 0x04034b50);
        putCommonFields(output, crc, data, item.path);
        output += item.path;
        output += data;

        put32(central, 0x02014b50);
        put16(central, kMadeByUnix);
        putCommonFields(central, crc, data, item.path);
        put16(central, 0); // comment length
        put16(central, 0); // disk number
        put16(central, 0); // internal attributes
        // The upper half holds the Unix mode and 0x10 is the MS-DOS folder attribute. A folder
        // with mode 0755 gives 0x41ED0010.
        put32(central, (mode << 16) | (item.kind == Kind::Directory ? 0x10 : 0));
        put32(central, offset);
        central += item.path;
    }
    // Read before the directory is appended, so it marks where the directory starts.
    const auto centralOffset = static_cast<std::uint32_t>(output.size());
    output += central;
    put32(output, 0x06054b50);
    put16(output, 0); // this disk
    put16(output, 0); // disk of the central directory
    // Entries on this disk, then entries in total. Both fields have 16 bits, so they can count up
    // to 65535.
    put16(output, static_cast<std::uint32_t>(m_entries.size()));
    put16(output, static_cast<std::uint32_t>(m_entries.size()));
    put32(output, static_cast<std::uint32_t>(central.size()));
    put32(output, centralOffset);
    put16(output, 0); // comment length
    return output;
}

// Compresses the data repeated the given number of times, feeding it in turn by turn, so a huge
// payload never has to exist uncompressed in memory. Zero times gives a gzip of nothing. The raw
// format adds no archive structure around the single entry, so unpacking yields just the data.
std::string TestArchive::gzipped(const std::string& data, std::size_t times) {
    // Declared before the writer and so destroyed after it, because freeing an unclosed writer can
    // still call appendToString().
    std::string output;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                   archive_write_free);
    archive* handle = writer.get();
    check(handle, archive_write_set_format_raw(handle));
    addTimelessGzip(handle);
    // A last block size of 1 keeps libarchive from padding the end of the output.
    check(handle, archive_write_set_bytes_in_last_block(handle, 1));
    check(handle, archive_write_open(handle, &output, nullptr, appendToString, nullptr));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), "data");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    check(handle, archive_write_header(handle, entry.get()));
    for (std::size_t i = 0; i < times; ++i) {
        if (archive_write_data(handle, data.data(), data.size()) < 0) {
            throw std::runtime_error(archive_error_string(handle));
        }
    }
    check(handle, archive_write_close(handle));
    return output;
}

// Writes a gzipped pax tar, or for Format::StreamedZip a zip without an outer filter. The order is
// fixed by libarchive: format, filter and options come before the open, then header and data entry
// by entry, then the close.
std::string TestArchive::writtenBytes() const {
    const bool zip = m_format == Format::StreamedZip;
    std::string output;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                   archive_write_free);
    archive* handle = writer.get();
    if (zip) {
        check(handle, archive_write_set_format_zip(handle));
    } else {
        check(handle, archive_write_set_format_pax(handle));
        addTimelessGzip(handle);
    }
    check(handle, archive_write_set_bytes_in_last_block(handle, 1));
    check(handle, archive_write_open(handle, &output, nullptr, appendToString, nullptr));

    for (const auto& item : m_entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.path.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
        case Kind::Directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case Kind::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.target.c_str());
            break;
        case Kind::Hardlink:
            if (zip) {
                throw std::logic_error("zip archives have no hard links");
            }
            archive_entry_set_hardlink(entry.get(), item.target.c_str());
            // A hard link is otherwise written as a regular file, with its type, size and content.
            [[fallthrough]];
        case Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // Tar puts the size in the header before the data, so it must be known here. For the
            // zip it stays unset, which makes the writer put sizes and checksum after the data, as
            // it must when streaming.
            if (!zip) {
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            }
            break;
        case Kind::Node:
            archive_entry_set_filetype(entry.get(), item.fileType);
            archive_entry_set_rdevmajor(entry.get(), item.major);
            archive_entry_set_rdevminor(entry.get(), item.minor);
            break;
        }
        if (item.aclUid) {
            addAcl(entry.get(), *item.aclUid, item.kind == Kind::Directory);
        }
        if (!item.fileFlags.empty()) {
            archive_entry_copy_fflags_text(entry.get(), item.fileFlags.c_str());
        }
        check(handle, archive_write_header(handle, entry.get()));
        // Folders, symbolic links and nodes have no content, so their header is the whole entry.
        if (!item.content.empty() &&
            archive_write_data(handle, item.content.data(), item.content.size()) < 0) {
            throw std::runtime_error(archive_error_string(handle));
        }
    }
    // Closing flushes what is buffered and writes the archive's end, so the output is complete
    // from here on. An explicit close also lets a late failure be reported, which freeing the
    // writer would not do.
    check(handle, archive_write_close(handle));
    return zip ? withLongComment(std::move(output)) : output;
}

} // namespace qel::test
