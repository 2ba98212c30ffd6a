/*
 * Covers the pack manifest's way in from JSON, its way out, and the two joined. The reading tests
 * compare whole manifests, so a stray change in another field also fails them. The refusal tests
 * pin the library's exact message, and the writing tests pin key order and number types. Together
 * they fix what a local copy of a remote manifest keeps: known keys in sorted order, numbers as
 * integers, unknown keys dropped.
 */
#include "models/PackManifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qel::models;
using nlohmann::json;

namespace {

// Fields are set away from their defaults so that one lost on the way shows. The 5,000,000,000
// byte file does not fit in 32 bits, one path is not plain ASCII, and one file has an empty hash
// and size 0.
PackManifest fullManifest() {
    PackManifest manifest;
    manifest.packId = "survival";
    manifest.version = "1.4.2";
    manifest.baseUrl = "https://cdn.example.org/packs/survival/";
    manifest.files = {{"mods/a.jar", std::string(64, 'a'), 1234},
                      {"config/ключ.toml", "", 0},
                      {"libraries/big.jar", std::string(64, 'f'), 5'000'000'000}};
    manifest.launch.mainClass = "net.example.Main";
    manifest.launch.jvmArgs = {"-Xss2M", "-Dlib=${natives_directory}"};
    manifest.launch.gameArgs = {"--username", "${auth_player_name}"};
    manifest.launch.classpath = {"libraries/**", "client.jar"};
    manifest.launch.nativesDir = "natives";
    manifest.launch.assetIndex = "17";
    manifest.javaVersion = 17;
    manifest.signature = "opaque==";
    return manifest;
}

struct ReadCase {
    const char* name;
    const char* document;
    PackManifest expected;
};

// Everything but the files stays at its default, so a case also proves that the reader left the
// other fields alone.
PackManifest withFiles(std::vector<PackFile> files) {
    PackManifest manifest;
    manifest.files = std::move(files);
    return manifest;
}

PackManifest withJavaVersion(int32_t version) {
    PackManifest manifest;
    manifest.javaVersion = version;
    return manifest;
}

} // namespace

TEST(PackManifestReader, ReadsDocumentsByTheRecordRule) {
    // Two rules for numbers show here. Fractions are cut toward zero, so -3.7 becomes -3, not -4.
    // An unsigned integer too large for the signed size keeps its bits: 18446744073709551615 is 2
    // to the 64 minus 1 and reads as -1. The repeated path "z" shows that files are neither sorted
    // nor merged.
    const std::vector<ReadCase> cases = {
        {"empty object gives the defaults", "{}", PackManifest{}},
        {"file without sha256 and size", R"({"files":[{"path":"a.jar"}]})",
         withFiles({{"a.jar", "", 0}})},
        {"floating-point size truncated", R"({"files":[{"path":"a","size":1048576.0}]})",
         withFiles({{"a", "", 1048576}})},
        {"negative floating-point size truncated toward zero",
         R"({"files":[{"path":"a","size":-3.7}]})", withFiles({{"a", "", -3}})},
        {"unsigned size above the signed range wraps",
         R"({"files":[{"path":"a","size":18446744073709551615}]})", withFiles({{"a", "", -1}})},
        {"files keep the document's order", R"({"files":[{"path":"z"},{"path":"a"},{"path":"z"}]})",
         withFiles({{"z", "", 0}, {"a", "", 0}, {"z", "", 0}})},
        {"java_version truncated", R"({"java_version":17.9})", withJavaVersion(17)},
        {"java_version true", R"({"java_version":true})", withJavaVersion(1)},
        {"java_version false", R"({"java_version":false})", withJavaVersion(0)},
        {"launch as an empty object", R"({"launch":{}})", PackManifest{}},
        {"keys differing in case are ignored", R"({"Version":"9","FILES":null})", PackManifest{}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::parse(c.document).get<PackManifest>(), c.expected);
    }
}

TEST(PackManifestReader, RefusesWrongKindsWithTheLibraryTypeError) {
    // Error 306 comes from looking up keys in something that is not an object, 302 from a value of
    // the wrong kind. A boolean is refused as a size although java_version accepts one. The float
    // 1e19 is refused because it lies above the signed 64-bit limit of about 9.22e18, whereas an
    // oversized integer wraps.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"([])", "[json.exception.type_error.306] cannot use value() with array"},
        {R"({"files":null})", "[json.exception.type_error.302] type must be array, but is null"},
        {R"({"files":{}})", "[json.exception.type_error.302] type must be array, but is object"},
        {R"({"files":[{"path":"a"},"b"]})",
         "[json.exception.type_error.306] cannot use value() with string"},
        {R"({"files":[{"path":5}]})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"files":[{"path":"a","size":true}]})",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"java_version":"17"})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"launch":null})", "[json.exception.type_error.306] cannot use value() with null"},
        {R"({"launch":[]})", "[json.exception.type_error.306] cannot use value() with array"},
        {R"({"launch":{"jvm_args":"-Xmx1G"}})",
         "[json.exception.type_error.302] type must be array, but is string"},
        {R"({"launch":{"classpath":["a.jar",1]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"signature":null})",
         "[json.exception.type_error.302] type must be string, but is null"},
        {R"({"files":[{"path":"a","size":1e19}]})",
         "[json.exception.type_error.302] type must be number, but is out-of-range number 1e+19"},
        {R"({"java_version":-3e9})", "[json.exception.type_error.302] type must be number, but is "
                                     "out-of-range number -3000000000.0"},
    };
    for (const auto& [document, message] : cases) {
        SCOPED_TRACE(document);
        try {
            (void)json::parse(document).get<PackManifest>();
            // Reached only when the read did not throw. It records the failure without leaving the
            // loop, so the remaining documents still run.
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

// The first entry is good and the second is not. Had the reader filled the target's list directly,
// "new.jar" would be in it by the time "bad" failed.
TEST(PackManifestReader, OneBadFileLeavesTheListAsItWas) {
    PackManifest target = fullManifest();
    const auto before = target.files;
    EXPECT_THROW(from_json(json::parse(R"({"files":[{"path":"new.jar"},"bad"]})"), target),
                 json::type_error);
    EXPECT_EQ(target.files, before);
}

TEST(PackManifestWriter, DefaultManifestWritesEveryKeySorted) {
    // The comparison is on text, so it fixes the key order and the defaults at once, among them
    // java_version 21 and empty lists written as [] rather than left out.
    EXPECT_EQ(json(PackManifest{}).dump(),
              R"({"base_url":"","files":[],"java_version":21,"launch":{"asset_index":"",)"
              R"("classpath":[],"game_args":[],"jvm_args":[],"main_class":"","natives_dir":""},)"
              R"("pack_id":"","signature":"","version":""})");
    EXPECT_EQ(json(PackFile{"a", "b", 7}).dump(), R"({"path":"a","sha256":"b","size":7})");
}

TEST(PackManifestWriter, WrittenManifestReadsBackEqual) {
    // Goes through indented text, not just a JSON value, so escaping, the non-ASCII path and the
    // large size are part of the round trip.
    const PackManifest manifest = fullManifest();
    EXPECT_EQ(json::parse(json(manifest).dump(2)).get<PackManifest>(), manifest);
}

TEST(PackManifestWriter, LocalCopyKeepsOnlyKnownKeysInSortedOrder) {
    // Unknown keys are planted at three levels: the manifest, launch and a file. 17.0 and 3.0 are
    // floats here and must come out as integers.
    const json remote = json::parse(R"({
        "version": "2", "zz_extra": true, "signature": "s", "pack_id": "p",
        "launch": {"main_class": "M", "unknown": 1}, "java_version": 17.0,
        "files": [{"size": 3.0, "path": "a", "mirror": "x"}], "base_url": "u"})");
    const json local = json(remote.get<PackManifest>());

    EXPECT_FALSE(local.contains("zz_extra"));
    EXPECT_FALSE(local["launch"].contains("unknown"));
    EXPECT_FALSE(local["files"][0].contains("mirror"));
    EXPECT_TRUE(local["files"][0]["size"].is_number_integer());
    EXPECT_TRUE(local["java_version"].is_number_integer());
    // The object iterates in sorted key order, so checking its first and last key is enough to
    // show where the known keys begin and end.
    EXPECT_EQ(local.begin().key(), "base_url");
    EXPECT_EQ(std::prev(local.end()).key(), "version");
}
