/*
 * Reads a ServerInfo from JSON. The JSON library calls it for each element when ServerListClient
 * converts the "servers" array.
 */
#include "models/ServerInfo.h"

#include "models/RecordReader.h"

namespace qel::models {

void from_json(const nlohmann::json& json, ServerInfo& server) {
    // Without "recommended_ram_mb" the field becomes 4096, but a null there raises a type error.
    RecordReader(json, server)
        .read("id", &ServerInfo::id)
        .read("name", &ServerInfo::name)
        .read("description", &ServerInfo::description)
        .read("client_version", &ServerInfo::clientVersion)
        .read("loader", &ServerInfo::loader)
        .read("pack_manifest_url", &ServerInfo::packManifestUrl)
        .read("recommended_ram_mb", &ServerInfo::recommendedRamMb);
}

} // namespace qel::models
