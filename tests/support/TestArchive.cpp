#include "support/TestArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <stdexcept>

namespace qel::test {
namespace {

la_ssize_t appendToString(archive*, void* target, const void* buffer, size_t length) {
    static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

void check(archive* writer, int result) {
    if (result < ARCHIVE_WARN) {
        throw std::runtime_error(archive_error_string(writer));
    }
}

} // namespace

TestArchive& TestArchive::file(const std::string& path, const std::string& content, int mode) {
    m_entries.push_back({Kind::File, path, content, {}, mode});
    return *this;
}

TestArchive& TestArchive::directory(const std::string& path) {
    m_entries.push_back({Kind::Directory, path, {}, {}, 0755});
    return *this;
}

TestArchive& TestArchive::symlink(const std::string& path, const std::string& target) {
    m_entries.push_back({Kind::Symlink, path, {}, target, 0777});
    return *this;
}

TestArchive& TestArchive::hardlink(const std::string& path, const std::string& target,
                                   const std::string& content) {
    m_entries.push_back({Kind::Hardlink, path, content, target, 0644});
    return *this;
}

std::string TestArchive::bytes() const {
    std::string output;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                   archive_write_free);
    archive* handle = writer.get();
    if (m_format == Format::Zip) {
        check(handle, archive_write_set_format_zip(handle));
    } else {
        check(handle, archive_write_set_format_pax(handle));
        check(handle, archive_write_add_filter_gzip(handle));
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
            archive_entry_set_hardlink(entry.get(), item.target.c_str());
            [[fallthrough]];
        case Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            break;
        }
        check(handle, archive_write_header(handle, entry.get()));
        if (!item.content.empty() &&
            archive_write_data(handle, item.content.data(), item.content.size()) < 0) {
            throw std::runtime_error(archive_error_string(handle));
        }
    }
    check(handle, archive_write_close(handle));
    return output;
}

} // namespace qel::test
