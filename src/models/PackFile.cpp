/*
 * Converts a PackFile to and from JSON. Absent keys take the record's defaults, so an entry
 * without "size" reads as 0 bytes.
 */
#include "models/PackFile.h"

#include "models/RecordReader.h"

namespace qel::models {

void from_json(const nlohmann::json& json, PackFile& file) {
    RecordReader(json, file)
        .read("path", &PackFile::path)
        .read("sha256", &PackFile::sha256)
        .read("size", &PackFile::size);
}

void to_json(nlohmann::json& json, const PackFile& file) {
    json["path"] = file.path;
    json["sha256"] = file.sha256;
    json["size"] = file.size;
}

} // namespace qel::models
