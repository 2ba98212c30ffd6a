/*
 * Checks how a Java distribution row is read from JSON and written back. Reading starts from a row
 * that is already filled, which makes three outcomes distinguishable: a key that was read, a
 * missing key that took its default, and a field that was not reached because an earlier one
 * failed. Rows are compared through their JSON form, so the reader checks also lean on the writer.
 */
#include "models/JavaDistribution.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>

using nlohmann::json;
using qel::models::JavaDistribution;

namespace {

// Its values differ from the defaults, so a default that was not applied shows up as an old value.
const JavaDistribution kPrevious{
    "old", "windows",     "aarch64", 8, "https://old.example/a.zip", std::string(64, '0'),
    "zip", "bin/java.exe"};

} // namespace

struct RowCase {
    const char* name;
    const char* document;
    JavaDistribution expected; // starting from kPrevious, also after a failure
    // Empty when the read must succeed, otherwise the id of the library's type error.
    std::optional<int> errorId;
};

TEST(JavaDistributionReader, ReadsRowsByTheRecordRule) {
    // For the document whose arch is the number 64: id and os are read first and stay, arch fails,
    // and the url "u" is not reached, so the old one remains.
    JavaDistribution partial = kPrevious;
    partial.id = "a";
    partial.os = "linux";
    JavaDistribution clearedUpToVersion = kPrevious;
    // When java_version fails, the missing id, os and arch before it have already been reset to
    // empty, while the fields after it keep their old values.
    clearedUpToVersion.id = clearedUpToVersion.os = clearedUpToVersion.arch = "";
    const std::vector<RowCase> cases = {
        {"empty object gives the default row", "{}", JavaDistribution{}, std::nullopt},
        {"every key",
         R"({"id": "r", "os": "linux", "arch": "x64", "java_version": 21,
                          "url": "https://jre.example/r.tar.gz", "sha256": "ab",
                          "archive_type": "tar.gz", "binary_path": "jre/bin/java"})",
         {"r", "linux", "x64", 21, "https://jre.example/r.tar.gz", "ab", "tar.gz", "jre/bin/java"},
         std::nullopt},
        {"floating-point version truncated toward zero",
         R"({"java_version": -17.9})",
         {"", "", "", -17, "", "", "", ""},
         std::nullopt},
        {"boolean version",
         R"({"java_version": true})",
         {"", "", "", 1, "", "", "", ""},
         std::nullopt},
        {"not an object fails before anything is assigned", "[]", kPrevious, 306},
        {"null fails before anything is assigned", "null", kPrevious, 306},
        {"a null key fails", R"({"id": null})", kPrevious, 302},
        {"a wrong kind keeps the keys read before it",
         R"({"id": "a", "os": "linux", "arch": 64, "url": "u"})", partial, 302},
        {"a string version fails", R"({"java_version": "21"})", clearedUpToVersion, 302},
        {"a float version beyond the range fails", R"({"java_version": 3e9})", clearedUpToVersion,
         302},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh copy per case, so a partly read row does not leak into the next one.
        JavaDistribution row = kPrevious;
        std::optional<int> errorId;
        try {
            from_json(json::parse(testCase.document), row);
        } catch (const json::type_error& e) {
            errorId = e.id;
        }
        EXPECT_EQ(errorId, testCase.errorId);
        EXPECT_EQ(json(row), json(testCase.expected));
    }
}

TEST(JavaDistributionWriter, WritesAllEightKeysSorted) {
    EXPECT_EQ(json(kPrevious).dump(),
              R"({"arch":"aarch64","archive_type":"zip","binary_path":"bin/java.exe",)"
              R"("id":"old","java_version":8,"os":"windows",)"
              R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
              R"("url":"https://old.example/a.zip"})");
    EXPECT_TRUE(json(kPrevious)["java_version"].is_number_integer());
    // Defaults are written out too, not left off: a default row still has its eight keys.
    EXPECT_EQ(json(JavaDistribution{}).size(), 8u);
}
