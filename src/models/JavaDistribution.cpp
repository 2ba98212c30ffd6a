/*
 * Maps a JavaDistribution to and from a JSON object under the same eight keys. Reading goes
 * through RecordReader, so missing keys are tolerated; writing sets every key, empty strings
 * included.
 */
#include "models/JavaDistribution.h"

#include "models/RecordReader.h"

namespace qel::models {

void from_json(const nlohmann::json& json, JavaDistribution& row) {
    RecordReader(json, row)
        .read("id", &JavaDistribution::id)
        .read("os", &JavaDistribution::os)
        .read("arch", &JavaDistribution::arch)
        .read("java_version", &JavaDistribution::javaVersion)
        .read("url", &JavaDistribution::url)
        .read("sha256", &JavaDistribution::sha256)
        .read("archive_type", &JavaDistribution::archiveType)
        .read("binary_path", &JavaDistribution::binaryPath);
}

// Keys are set one by one on the json passed in, so other keys it already holds stay.
void to_json(nlohmann::json& json, const JavaDistribution& row) {
    json["id"] = row.id;
    json["os"] = row.os;
    json["arch"] = row.arch;
    json["java_version"] = row.javaVersion;
    json["url"] = row.url;
    json["sha256"] = row.sha256;
    json["archive_type"] = row.archiveType;
    json["binary_path"] = row.binaryPath;
}

} // namespace qel::models
