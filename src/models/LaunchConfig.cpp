/*
 * Converts a LaunchConfig to and from JSON. Both directions have to spell the six keys alike,
 * because RecordReader takes an unknown spelling for a missing key and leaves the field at its
 * empty default.
 */
#include "models/LaunchConfig.h"

#include "models/RecordReader.h"

namespace qel::models {

void from_json(const nlohmann::json& json, LaunchConfig& launch) {
    RecordReader(json, launch)
        .read("main_class", &LaunchConfig::mainClass)
        .read("jvm_args", &LaunchConfig::jvmArgs)
        .read("game_args", &LaunchConfig::gameArgs)
        .read("classpath", &LaunchConfig::classpath)
        .read("natives_dir", &LaunchConfig::nativesDir)
        .read("asset_index", &LaunchConfig::assetIndex);
}

// Empty lists are written as empty arrays rather than left out.
void to_json(nlohmann::json& json, const LaunchConfig& launch) {
    json["main_class"] = launch.mainClass;
    json["jvm_args"] = launch.jvmArgs;
    json["game_args"] = launch.gameArgs;
    json["classpath"] = launch.classpath;
    json["natives_dir"] = launch.nativesDir;
    json["asset_index"] = launch.assetIndex;
}

} // namespace qel::models
