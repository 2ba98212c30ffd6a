/*
 * Converts a PackManifest to and from JSON. For "files" and "launch" the JSON library calls the
 * PackFile and LaunchConfig conversions, so one malformed entry fails the whole read.
 */
#include "models/PackManifest.h"

#include "models/RecordReader.h"

namespace qel::models {

// If "files" throws, packId, version and baseUrl are already set while the later fields keep their
// old values.
void from_json(const nlohmann::json& json, PackManifest& manifest) {
    RecordReader(json, manifest)
        .read("pack_id", &PackManifest::packId)
        .read("version", &PackManifest::version)
        .read("base_url", &PackManifest::baseUrl)
        .read("files", &PackManifest::files)
        .read("launch", &PackManifest::launch)
        .read("java_version", &PackManifest::javaVersion)
        .read("signature", &PackManifest::signature);
}

void to_json(nlohmann::json& json, const PackManifest& manifest) {
    json["pack_id"] = manifest.packId;
    json["version"] = manifest.version;
    json["base_url"] = manifest.baseUrl;
    json["files"] = manifest.files;
    json["launch"] = manifest.launch;
    json["java_version"] = manifest.javaVersion;
    json["signature"] = manifest.signature;
}

} // namespace qel::models
