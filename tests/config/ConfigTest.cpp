/*
 * Checks the launcher's configuration record: its compiled defaults, loading from files and bytes,
 * saving, and the RAM setting per server, along with the built-in document and icons. Most tests
 * change a default Config, call one operation and compare the whole record through snapshot, so an
 * unwanted change to another field shows up too. LogCapture supplies the log lines that tell apart
 * the reasons for a failure. Loading applies a document section by section and keeps what was
 * applied before a wrong type, whereas syntax errors and excessive nesting are found before
 * anything is applied.
 */
#include "config/Config.h"

#include "support/ForkedChild.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

using nlohmann::json;
using qel::config::Config;
using qel::models::JavaDistribution;
using qel::test::LogCapture;
using qel::test::readFile;
using qel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Every field of the record in one value, so a mismatch prints as a JSON difference.
json snapshot(const Config& config) {
    const auto& e = config.endpoints;
    // Comparisons see only what is listed here, so a new Config field has to be added or its
    // changes go unnoticed. Endpoints and settings are told apart by position, in the order used
    // by the expected arrays.
    return {
        {"endpoints",
         json::array({e.baseUrl, e.authLogin, e.authRefresh, e.authMe, e.serverList, e.serverAccess,
                      e.launcherLatest, e.launcherCheck, e.authLogout, e.health})},
        {"settings", json::array({config.maxConcurrentDownloads, config.defaultRamMb,
                                  config.minRamMb, config.maxRamMb, config.checkLauncherUpdates})},
        {"launcherVersion", config.launcherVersion},
        {"javaDistributions", config.javaDistributions},
        {"serverOverrides", config.serverOverrides},
    };
}

// ordered_json keeps members in the order of the text, while the plain json type sorts them and
// would hide a wrong order.
std::vector<std::string> keysInTextOrder(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Sorted because directory iteration has no fixed order. The save tests use the list to show that
// no temporary file stays behind.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the document compiled into the Qt resources. An empty result means that it could not be
// opened, as a caller can check before parsing.
QByteArray builtInDocument() {
    QFile file(":/config/config.json");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The %2B is a plus sign encoded for the URL; the binary paths below contain the plain character.
const std::string kRuntimeUrlPrefix =
    "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.4%2B7/";

} // namespace

TEST(ConfigDefaults, HoldTheCompiledValuesAndRuntimeTable) {
    const Config config;
    EXPECT_TRUE(startsWith(config.endpoints.baseUrl, "https://"));
    // The endpoint paths begin with a slash, so one at the end of the base URL would be doubled.
    EXPECT_NE(config.endpoints.baseUrl.back(), '/');
    // The base URL is compared with itself, which leaves the host open; only its form is tested
    // above.
    EXPECT_EQ(snapshot(config)["endpoints"],
              json::array({config.endpoints.baseUrl, "/api/auth/login", "/api/auth/refresh",
                           "/api/auth/me", "/api/servers/", "/api/servers/{id}/access",
                           "/api/launcher/latest", "/api/launcher/check", "/api/auth/logout",
                           "/api/health/"}));
    // In snapshot order: 4 downloads, 4096 MB by default, 512 MB at least, 16384 MB at most, and
    // update checks on.
    EXPECT_EQ(snapshot(config)["settings"], json::array({4, 4096, 512, 16384, true}));
    EXPECT_EQ(config.launcherVersion, "1.1.1");
    // Null, not an empty object; the built-in document differs from the defaults here.
    EXPECT_TRUE(config.serverOverrides.is_null());

    // Holds the parts that differ between runtimes. The version and the URL prefix are shared and
    // are checked separately in the loop.
    struct Row {
        const char* id;
        const char* os;
        const char* arch;
        const char* archiveType;
        const char* binaryPath;
        const char* archiveName;
    };
    const std::vector<Row> rows = {
        {"temurin-21-windows-x64", "windows", "x64", "zip", "jdk-21.0.4+7-jre/bin/java.exe",
         "OpenJDK21U-jre_x64_windows_hotspot_21.0.4_7.zip"},
        {"temurin-21-linux-x64", "linux", "x64", "tar.gz", "jdk-21.0.4+7-jre/bin/java",
         "OpenJDK21U-jre_x64_linux_hotspot_21.0.4_7.tar.gz"},
        {"temurin-21-linux-aarch64", "linux", "aarch64", "tar.gz", "jdk-21.0.4+7-jre/bin/java",
         "OpenJDK21U-jre_aarch64_linux_hotspot_21.0.4_7.tar.gz"},
        {"temurin-21-macos-x64", "macos", "x64", "tar.gz",
         "jdk-21.0.4+7-jre/Contents/Home/bin/java",
         "OpenJDK21U-jre_x64_mac_hotspot_21.0.4_7.tar.gz"},
        {"temurin-21-macos-aarch64", "macos", "aarch64", "tar.gz",
         "jdk-21.0.4+7-jre/Contents/Home/bin/java",
         "OpenJDK21U-jre_aarch64_mac_hotspot_21.0.4_7.tar.gz"},
    };
    // Stops the test on a different count, since the loop indexes both lists together.
    ASSERT_EQ(config.javaDistributions.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const JavaDistribution& actual = config.javaDistributions[i];
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(actual.id, rows[i].id);
        EXPECT_EQ(actual.os, rows[i].os);
        EXPECT_EQ(actual.arch, rows[i].arch);
        EXPECT_EQ(actual.javaVersion, 21);
        EXPECT_EQ(actual.url, kRuntimeUrlPrefix + rows[i].archiveName);
        EXPECT_EQ(actual.archiveType, rows[i].archiveType);
        EXPECT_EQ(actual.binaryPath, rows[i].binaryPath);
    }
    // Index 1 is the Linux x64 row, the one whose checksum is pinned here.
    EXPECT_EQ(config.javaDistributions[1].sha256,
              "d3affbb011ca6c722948f6345d15eba09bded33f9947d4d67e09723e2518c12a");
}

// Each document is loaded from a file into compiled defaults; `change` turns the defaults into
// what the record must hold afterwards, also after a failure part-way.
struct LoadCase {
    const char* name;
    const char* document;
    // The value load must return. A document can load without changing a field, as the array and
    // number documents do.
    bool loads;
    std::string failure; // start of the error line when the load fails
    std::function<void(Config&)> change;
};

TEST(ConfigLoad, AppliesDocumentsUpToTheFirstError) {
    // The parser library's error ids separate the causes: 302 is a value of the wrong type, 306 a
    // value() call on something that is not an object, and 101 a syntax error.
    const std::string type302 = "Failed to parse config: [json.exception.type_error.302] ";
    const std::string type306 = "Failed to parse config: [json.exception.type_error.306] ";
    const std::string parse101 = "Failed to parse config: [json.exception.parse_error.101] ";
    const auto unchanged = [](Config&) {
    };
    // A row gives the document, the result, the start of the error line and the change to the
    // defaults. Several failing rows place valid members before and after the bad one to show
    // where loading stopped.
    const std::vector<LoadCase> cases = {
        {"array document", "[1, 2]", true, "", unchanged},
        {"null document", "null", true, "", unchanged},
        {"number document", "42", true, "", unchanged},
        {"unknown members and a launcher version are ignored",
         R"({"launcher_version": "9.9", "extra": 1,
             "endpoints": {"base_url": "https://other.example", "unknown": 5},
             "settings": {"launcher_version": "9.9"}})",
         true, "",
         [](Config& c) {
             // Only the known member takes effect. A launcher version is ignored both at the top
             // level and inside the settings.
             c.endpoints.baseUrl = "https://other.example";
         }},
        {"endpoints given as a string are skipped",
         R"({"endpoints": "https://x.example", "settings": {"max_concurrent_downloads": 8}})", true,
         "",
         [](Config& c) {
             // The wrongly typed section is passed over without an error, and the settings after
             // it still apply.
             c.maxConcurrentDownloads = 8;
         }},
        {"settings given as an array are skipped",
         R"({"settings": [1], "server_overrides": {"s1": {"ram_mb": 1}}})", true, "",
         [](Config& c) {
             c.serverOverrides = {{"s1", {{"ram_mb", 1}}}};
         }},
        {"integer settings convert numbers and booleans without range tests",
         R"({"settings": {"max_concurrent_downloads": 0, "default_ram_mb": -2.5,
                          "min_ram_mb": 1024.9, "max_ram_mb": true,
                          "check_launcher_updates": false}})",
         true, "",
         [](Config& c) {
             // Values are converted without checking whether they make sense: fractions are cut
             // towards zero, so -2.5 gives -2 and 1024.9 gives 1024, and true gives 1.
             c.maxConcurrentDownloads = 0;
             c.defaultRamMb = -2;
             c.minRamMb = 1024;
             c.maxRamMb = 1;
             c.checkLauncherUpdates = false;
         }},
        {"integer settings keep the low 32 bits of an integer and take a float in range",
         R"({"settings": {"max_concurrent_downloads": 4294967298,
                          "default_ram_mb": 2147483647.9}})",
         true, "",
         [](Config& c) {
             // 4294967298 is 2^32 + 2, so its low 32 bits hold 2.
             c.maxConcurrentDownloads = 2;
             // 2147483647.9 is cut to 2147483647, the largest value a 32-bit signed integer can
             // hold.
             c.defaultRamMb = 2147483647;
         }},
        {"a float beyond an integer setting's range stops the load",
         R"({"settings": {"max_concurrent_downloads": 3, "default_ram_mb": 1e300,
                          "min_ram_mb": 1}})",
         false, type302 + "type must be number, but is out-of-range number 1e+300",
         [](Config& c) {
             // Settings are applied one by one: the 3 stays, the out-of-range float stops the
             // load, and the minimum of 1 is never reached.
             c.maxConcurrentDownloads = 3;
         }},
        {"a runtime row with a float version beyond the range leaves the table",
         R"({"java_distributions": {"distributions": [{"id": "big", "java_version": -1e10}]}})",
         false, type302 + "type must be number, but is out-of-range number", unchanged},
        {"server overrides of any kind are carried", R"({"server_overrides": [1, "two"]})", true,
         "",
         [](Config& c) {
             // Arrays are stored as they come; whether the value is usable is decided later, when
             // a server's RAM is looked up.
             c.serverOverrides = json::array({1, "two"});
         }},
        {"a number endpoint stops the load",
         R"({"endpoints": {"base_url": "https://a.example", "auth_login": 5, "auth_me": "/me"},
             "settings": {"min_ram_mb": 1}})",
         false, type302 + "type must be string, but is number",
         [](Config& c) {
             // The base URL is applied before the bad login path. The later endpoint and the
             // settings keep their defaults.
             c.endpoints.baseUrl = "https://a.example";
         }},
        {"a null endpoint stops the load", R"({"endpoints": {"health": null}})", false,
         type302 + "type must be string, but is null", unchanged},
        {"a number flag stops the load after the endpoints and earlier settings",
         R"({"endpoints": {"health": "/up"},
             "settings": {"default_ram_mb": 2048, "check_launcher_updates": 1},
             "server_overrides": {}})",
         false, type302 + "type must be boolean, but is number",
         [](Config& c) {
             // Endpoints are applied before settings. The overrides come after both, so they stay
             // null instead of becoming an empty object.
             c.endpoints.health = "/up";
             c.defaultRamMb = 2048;
         }},
        {"a string integer setting stops the load",
         R"({"settings": {"max_concurrent_downloads": 2, "default_ram_mb": "4096",
                          "min_ram_mb": 1}})",
         false, type302 + "type must be number, but is string",
         [](Config& c) {
             // A number in quotes is not converted, so "4096" ends the load after the first
             // setting.
             c.maxConcurrentDownloads = 2;
         }},
        {"runtime table given as an empty object is emptied", R"({"java_distributions": {}})", true,
         "",
         [](Config& c) {
             // A missing distributions list counts as an empty one, which removes the five
             // compiled rows.
             c.javaDistributions.clear();
         }},
        {"runtime table is replaced whole",
         R"({"java_distributions": {"distributions": [
               {"id": "custom", "java_version": 17.9, "url": "https://jre.example/j.tar.gz"}]}})",
         true, "",
         [](Config& c) {
             // The single row replaces all the compiled ones. Members missing from it become empty
             // strings, and version 17.9 is cut to 17.
             c.javaDistributions = {
                 {"custom", "", "", 17, "https://jre.example/j.tar.gz", "", "", ""}};
         }},
        {"runtime table given as an array fails and stays",
         R"({"settings": {"max_ram_mb": 8000}, "java_distributions": [],
             "server_overrides": {}})",
         false, type306 + "cannot use value() with array",
         [](Config& c) {
             // Settings are applied before the runtime table fails. The compiled rows remain and
             // the overrides are not reached.
             c.maxRamMb = 8000;
         }},
        {"runtime table given as null fails", R"({"java_distributions": null})", false,
         type306 + "cannot use value() with null", unchanged},
        {"distributions that are not an array fail",
         R"({"java_distributions": {"distributions": {}}})", false,
         type302 + "type must be array, but is object", unchanged},
        {"one bad row leaves the whole table",
         R"({"java_distributions": {"distributions": [
               {"id": "good"}, {"id": "bad", "java_version": "21"}]}})",
         false, type302 + "type must be number, but is string", unchanged},
        {"a row that is not an object leaves the whole table",
         R"({"java_distributions": {"distributions": [{"id": "good"}, "row"]}})", false,
         type306 + "cannot use value() with string", unchanged},
        {"invalid JSON", R"({"endpoints": )", false, parse101, unchanged},
        {"text after the value", "{} x", false, parse101, unchanged},
        {"comments", "{/* note */}", false, parse101, unchanged},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const TempDir dir;
        const auto path = dir.write("config.json", testCase.document);
        Config config;
        Config expected;
        // The expected record starts from the same defaults as the loaded one, so fields the row
        // does not mention must keep their compiled values.
        testCase.change(expected);
        const LogCapture log;

        EXPECT_EQ(config.load(path), testCase.loads);

        // Compared after failures too, since a failed load may already have changed some fields.
        EXPECT_EQ(snapshot(config), snapshot(expected));
        const auto lines = log.lines();
        // A load reports its outcome in exactly one line, whether it succeeds or fails.
        ASSERT_EQ(lines.size(), 1u);
        if (testCase.loads) {
            EXPECT_EQ(lines[0].level, spdlog::level::info);
            EXPECT_EQ(lines[0].message, "Config loaded from " + path.string());
        } else {
            EXPECT_EQ(lines[0].level, spdlog::level::err);
            // A prefix is enough because the library may append details after the part given in
            // the row.
            EXPECT_TRUE(startsWith(lines[0].message, testCase.failure)) << lines[0].message;
        }
    }
}

// The two failures are reported differently: an absent file is a warning that defaults stay in
// use, while a directory counts as an existing document that cannot be parsed.
TEST(ConfigLoad, MissingFileWarnsAndDirectoryFailsAsParseError) {
    const TempDir dir;
    Config config;
    const LogCapture log;

    EXPECT_FALSE(config.load(dir.path() / "absent.json"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "Config file not found at " +
                                                 (dir.path() / "absent.json").string() +
                                                 ", using defaults"));

    EXPECT_FALSE(config.load(dir.path()));
    EXPECT_TRUE(log.mentions("Failed to parse config: [json.exception.parse_error.101]"));
    // One line for each of the two calls, with nothing added by either.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(snapshot(config), snapshot(Config{}));
}

// Opens `levels` arrays inside "server_overrides", after a member that would change a setting.
std::string nestedDocument(int levels) {
    // With 2 levels the last member is "server_overrides": [[]], which makes the document 3 levels
    // deep, since the outer object counts as one.
    return R"({"settings": {"max_concurrent_downloads": 9}, "server_overrides": )" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(ConfigLoad, RefusesADocumentNestedDeeperThan256LevelsBeforeApplyingAny) {
    const TempDir dir;
    // Far beyond the limit, to show that great depth ends in an ordinary error and does not
    // exhaust the stack.
    const auto path = dir.write("config.json", nestedDocument(100000));
    Config config;
    const LogCapture log;

    // 256 arrays and the outer object make 257 levels, one more than allowed.
    const std::string oneLevelTooDeep = nestedDocument(256);
    EXPECT_FALSE(config.load(path));
    EXPECT_FALSE(config.loadFromData(oneLevelTooDeep.data(), oneLevelTooDeep.size()));

    // The setting of 9 stands before the nested part in the text, yet it must not be applied: the
    // depth is checked on the document as a whole first.
    EXPECT_EQ(snapshot(config), snapshot(Config{}));
    // Both entry points enforce the same limit but word the message differently for a file and for
    // embedded data.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Failed to parse config: document nested deeper than 256 levels",
                  "Failed to parse embedded config: document nested deeper than 256 levels"}));

    // With the outer object, 255 arrays are 256 levels: still a document that loads and saves.
    const auto deepest = dir.write("deepest.json", nestedDocument(255));
    ASSERT_TRUE(config.load(deepest));
    EXPECT_EQ(config.maxConcurrentDownloads, 9);
    // Saving must not add a level around the overrides, or the saved file would be refused when it
    // is loaded again.
    ASSERT_TRUE(config.save(dir.path() / "saved.json"));
    Config reloaded;
    ASSERT_TRUE(reloaded.load(dir.path() / "saved.json"));
    EXPECT_EQ(reloaded.serverOverrides, config.serverOverrides);
}

TEST(ConfigLoadFromData, ParsesBytesAndReportsBrokenOnes) {
    Config config;
    const LogCapture log;
    // The settings member is complete, but the text breaks off after the comma. A syntax error
    // therefore discards even the parts that could be read.
    const std::string broken = R"({"settings": {"max_concurrent_downloads": 9}, )";

    EXPECT_FALSE(config.loadFromData(broken.data(), broken.size()));
    EXPECT_TRUE(log.mentions("Failed to parse embedded config: [json.exception.parse_error.101]"));
    EXPECT_EQ(snapshot(config), snapshot(Config{}));

    const std::string valid = R"({"settings": {"max_concurrent_downloads": 9}})";
    // The same object is used again to show that it still loads after a failure.
    EXPECT_TRUE(config.loadFromData(valid.data(), valid.size()));
    EXPECT_TRUE(log.has(spdlog::level::info, "Config loaded from embedded resource"));
    EXPECT_EQ(config.maxConcurrentDownloads, 9);
}

TEST(BuiltInConfig, EqualsCompiledDefaultsButForTheListedDifferences) {
    const QByteArray document = builtInDocument();
    // Reports a missing resource here, before the load would fail with a less helpful parse error.
    ASSERT_FALSE(document.isEmpty());
    Config config;
    const LogCapture log;

    ASSERT_TRUE(config.loadFromData(document.constData(), document.size()));
    EXPECT_TRUE(log.has(spdlog::level::info, "Config loaded from embedded resource"));

    Config expected;
    // Copied before the list is cleared, since the rows are put back from this copy in another
    // order.
    const auto compiled = expected.javaDistributions;
    expected.javaDistributions.clear();
    // The built-in document lists Linux aarch64 last, while the compiled table has it third.
    for (const char* id : {"temurin-21-windows-x64", "temurin-21-linux-x64", "temurin-21-macos-x64",
                           "temurin-21-macos-aarch64", "temurin-21-linux-aarch64"}) {
        const auto row = std::find_if(compiled.begin(), compiled.end(),
                                      [&](const JavaDistribution& r) { return r.id == id; });
        // Has to stop the test, because the iterator is dereferenced on the next line.
        ASSERT_NE(row, compiled.end()) << id;
        expected.javaDistributions.push_back(*row);
    }
    // The document contains an empty object where the compiled value is null.
    expected.serverOverrides = json::object();
    // Passing also shows that an endpoint the document leaves out, such as launcher_check, keeps
    // its compiled value.
    EXPECT_EQ(snapshot(config), snapshot(expected));
}

TEST(BuiltInConfig, ListsItsMembersInTheirOrderWithTwoSpaceIndent) {
    const std::string text = builtInDocument().toStdString();
    const auto document = nlohmann::ordered_json::parse(text);

    // Re-serialising in text order reproduces the file only when it is indented by two spaces
    // and ends with one line break.
    EXPECT_EQ(text, document.dump(2) + "\n");
    EXPECT_EQ(keysInTextOrder(document),
              (std::vector<std::string>{"endpoints", "settings", "java_distributions",
                                        "server_overrides"}));
    // launcher_check is absent here, which makes nine endpoints; a saved configuration has ten.
    EXPECT_EQ(keysInTextOrder(document["endpoints"]),
              (std::vector<std::string>{"base_url", "auth_login", "auth_refresh", "auth_me",
                                        "server_list", "server_access", "launcher_latest",
                                        "auth_logout", "health"}));
    EXPECT_EQ(keysInTextOrder(document["settings"]),
              (std::vector<std::string>{"max_concurrent_downloads", "default_ram_mb", "min_ram_mb",
                                        "max_ram_mb", "check_launcher_updates"}));
    EXPECT_EQ(keysInTextOrder(document["java_distributions"]),
              std::vector<std::string>{"distributions"});
    // Checks each row, because the order of members could differ from one to the next.
    for (const auto& row : document["java_distributions"]["distributions"]) {
        EXPECT_EQ(keysInTextOrder(row),
                  (std::vector<std::string>{"id", "os", "arch", "java_version", "url", "sha256",
                                            "archive_type", "binary_path"}));
    }
    // Fails when the resource is embedded uncompressed or with another method, even if its
    // contents are right.
    EXPECT_EQ(QResource(":/config/config.json").compressionAlgorithm(), QResource::ZstdCompression);
}

TEST(BuiltInIcons, AreA256PixelPngAndASixImageIco) {
    // A null image has size 0 by 0 and would fail the size check below.
    const QImage png(":/icon.png");
    EXPECT_EQ(QImageReader(":/icon.png").format(), "png");
    EXPECT_EQ(png.size(), QSize(256, 256));
    EXPECT_TRUE(png.hasAlphaChannel());

    QFile icoFile(":/icon.ico");
    ASSERT_TRUE(icoFile.open(QIODevice::ReadOnly));
    const QByteArray ico = icoFile.readAll();
    // Reads two bytes, low byte first, so 06 00 gives 6. The casts to uchar stop bytes from 0x80
    // up from becoming negative and filling the high bits.
    const auto u16 = [&](int at) {
        return uchar(ico[at]) | uchar(ico[at + 1]) << 8;
    };
    // Joins two 16-bit halves, low half first. The cast before the shift keeps a high bit from
    // overflowing a signed int.
    const auto u32 = [&](int at) {
        return quint32(u16(at)) | quint32(u16(at + 2)) << 16;
    };
    // A 6-byte header and six entries of 16 bytes are 102 bytes, which must exist before the reads
    // below.
    ASSERT_GE(ico.size(), 6 + 6 * 16);
    // Bytes 4 and 5 of the header hold the number of images, and the loop relies on it being six.
    ASSERT_EQ(u16(4), 6);
    const std::vector<int> sizes = {16, 32, 48, 64, 128, 256};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(sizes[i]);
        // Entry i follows the header and the entries before it; for i = 2 that is 6 + 32 = 38.
        const int entry = 6 + 16 * i;
        EXPECT_EQ(uchar(ico[entry]), sizes[i] % 256); // 0 stands for 256
        // The last four bytes of an entry give the position of its image data from the start of
        // the file.
        const auto offset = static_cast<int>(u32(entry + 12));
        // Leaves room for the 40-byte bitmap header, and so for the reads at the offset and 14
        // bytes beyond it.
        ASSERT_LE(offset + 40, ico.size());
        if (sizes[i] == 256) {
            // The largest image is stored as a PNG and the smaller ones as bitmaps. The length is
            // passed explicitly so that exactly the eight signature bytes are compared.
            EXPECT_TRUE(ico.mid(offset, 8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
        } else {
            EXPECT_EQ(u32(offset), 40u);     // BITMAPINFOHEADER
            EXPECT_EQ(u16(offset + 14), 32); // bits per pixel
        }
    }
}

TEST(ConfigSave, LoadsBackToTheSameFields) {
    const TempDir dir;
    const auto path = dir.path() / "config.json";
    Config saved;
    // Filled by position in the order the endpoints are declared. The values differ from the
    // defaults, so a field lost on the way would come back as its default and be noticed.
    saved.endpoints = {"https://пример.example",
                       "/l",
                       "/r",
                       "/m",
                       "/s",
                       "/s/{id}",
                       "/latest",
                       "/check",
                       "/out",
                       "/h"};
    // A negative number must survive as well, since neither saving nor loading tests the range.
    saved.maxConcurrentDownloads = -1;
    saved.defaultRamMb = 3000;
    saved.minRamMb = 700;
    saved.maxRamMb = 9000;
    saved.checkLauncherUpdates = false;
    saved.launcherVersion = "7.7.7";
    saved.javaDistributions = {{"custom", "linux", "x64", -17, "https://jre.example/a b.zip",
                                std::string(64, 'a'), "zip", "bin/java"}};
    // The extra text member shows that unknown contents of an override and non-ASCII text are
    // preserved.
    saved.serverOverrides = {{"s1", {{"ram_mb", 6144}, {"note", "ключ"}}}};
    const LogCapture log;

    ASSERT_TRUE(saved.save(path));
    EXPECT_TRUE(log.has(spdlog::level::info, "Config saved to " + path.string()));
    // Starts from the defaults, so whatever the file does not contain shows up with its compiled
    // value.
    Config loaded;
    ASSERT_TRUE(loaded.load(path));

    Config expected = saved;
    expected.launcherVersion = "1.1.1"; // never written
    EXPECT_EQ(snapshot(loaded), snapshot(expected));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigSave, WritesSortedTwoSpaceTextWithoutFinalLineBreak) {
    const TempDir dir;
    const auto path = dir.path() / "config.json";
    Config config;
    config.endpoints.authMe = "/api/ich/für";
    ASSERT_TRUE(config.save(path));

    const std::string text = readFile(path);
    const json document = json::parse(text);
    // The library's objects keep keys sorted, so this is the text only when the file is sorted,
    // indented by two spaces and has no line break after the closing brace.
    EXPECT_EQ(text, document.dump(2));
    EXPECT_NE(text.find("\"/api/ich/für\""), std::string::npos);
    // Unset overrides are written as an explicit null, not left out.
    EXPECT_TRUE(document["server_overrides"].is_null());
    // The four members are the endpoints, the settings, the runtime table and the overrides; the
    // launcher version is not among them.
    EXPECT_EQ(document.size(), 4u);
    EXPECT_EQ(document["endpoints"].size(), 10u);
    EXPECT_EQ(document["endpoints"]["launcher_check"], "/api/launcher/check");
    // Parsing back could hide a flag written as a number or a number written as a float, so the
    // stored kinds are checked directly.
    for (const auto& [key, value] : document["settings"].items()) {
        EXPECT_TRUE(key == "check_launcher_updates" ? value.is_boolean()
                                                    : value.is_number_integer())
            << key;
    }
    EXPECT_EQ(document["java_distributions"]["distributions"].size(), 5u);
    EXPECT_EQ(document["java_distributions"]["distributions"][1]["id"], "temurin-21-linux-x64");
}

TEST(ConfigSave, IntoAMissingDirectoryFailsWithoutCreatingIt) {
    const TempDir dir;
    const LogCapture log;

    // Unlike the logging set-up, which creates its log directory, save leaves a missing one alone.
    EXPECT_FALSE(Config{}.save(dir.path() / "missing" / "config.json"));

    // The failure is logged once, with no success message beside it.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.mentions("Failed to save config: "));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ConfigSave, FailingSerialisationLeavesTheExistingFile) {
    const TempDir dir;
    const auto path = dir.write("config.json", "previous");
    Config config;
    // A lone 0xff byte is not valid UTF-8, so the JSON library throws error 316 while producing
    // the text.
    config.endpoints.baseUrl = "https://\xff.example";
    const LogCapture log;

    EXPECT_FALSE(config.save(path));

    EXPECT_TRUE(log.mentions("Failed to save config: [json.exception.type_error.316]"));
    // The old contents survive because a failing serialisation must not have truncated the file
    // first.
    EXPECT_EQ(readFile(path), "previous");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigSave, FailingWriteLeavesTheExistingFile) {
    const TempDir dir;
    const auto path = dir.write("config.json", "previous");

    // A file-size limit below the document's size makes the write itself fail.
    const int code = qel::test::runInChild([&] {
        // The signal's default action would end the process. When it is ignored, the write past
        // the limit returns an error that save can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are set to 1000 bytes. A lowered hard limit cannot
        // normally be raised again, so this belongs in a child process.
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Created in the child, since the parent does not see the child's memory. The findings
        // come back as the exit code.
        const LogCapture log;
        const bool saved = Config{}.save(path);
        // The conditional applies to both conditions together: 0 requires a failed save and the
        // matching log line.
        return !saved && log.mentions("Failed to save config: ") ? 0 : 1;
    });

    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(path), "previous");
    // The partly written data must not be left behind under another name either.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigSave, ReplacesTheFileALinkLeadsToAndKeepsItsMode) {
    const TempDir dir;
    // Also creates the settings directory that the link leads into.
    const auto real = dir.write("settings/real.json", "previous");
    fs::permissions(real, fs::perms(0600));
    const auto path = dir.path() / "config.json";
    // A relative target is resolved from the link's own directory, so this leads to the file
    // written above.
    fs::create_symlink("settings/real.json", path);
    Config config;
    config.defaultRamMb = 5000;

    ASSERT_TRUE(config.save(path));

    // Replacing the path itself would turn the link into a regular file and leave the real one
    // unchanged.
    EXPECT_TRUE(fs::is_symlink(path));
    // The file's private mode must carry over, even if saving puts a new file in its place.
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
    Config loaded;
    // Loads the target directly, not through the link, to show that the new contents arrived
    // there.
    ASSERT_TRUE(loaded.load(real));
    EXPECT_EQ(loaded.defaultRamMb, 5000);
    EXPECT_EQ(filesIn(real.parent_path()), std::vector<std::string>{"real.json"});
}

struct RamCase {
    const char* serverId;
    int32_t fallbackMb;
    int32_t expected;
};

// The order of precedence is a usable override, then a fallback above zero, then the configured
// default.
TEST(ConfigRamForServer, AnswersOverrideFallbackOrDefault) {
    Config config;
    // Differs from the compiled 4096, so an answer of 3000 can only come from this field.
    config.defaultRamMb = 3000;
    // Covers number, boolean, text, array, object and null overrides, and floats at and beyond the
    // edges of the 32-bit range.
    config.serverOverrides = json::parse(R"({
        "s1": {"ram_mb": 6144}, "zero": {"ram_mb": 0}, "negative": {"ram_mb": -1},
        "float": {"ram_mb": 3072.7}, "bool": {"ram_mb": true},
        "string": {"ram_mb": "8192"}, "array": {"ram_mb": [8192]}, "object": {"ram_mb": {}},
        "null": {"ram_mb": null}, "other": {"max_ram": 8192}, "number": 8192,
        "top": {"ram_mb": 2147483647.9}, "huge": {"ram_mb": 1e300},
        "below": {"ram_mb": -2147483649.0}})");
    // An override of 0 or -1 is returned as it is, while a fallback of 0 or less gives way to the
    // default of 3000. Floats are cut, so 3072.7 gives 3072, and true gives 1. Text, containers,
    // null and out-of-range floats such as 1e300 count as no override. Server ids are
    // case-sensitive: "S1" does not find "s1".
    const std::vector<RamCase> cases = {
        {"s1", 2048, 6144},     {"S1", 2048, 2048},        {"absent", 0, 3000},
        {"absent", -1, 3000},   {"absent", 1, 1},          {"zero", 2048, 0},
        {"negative", 2048, -1}, {"float", 2048, 3072},     {"bool", 2048, 1},
        {"string", 2048, 2048}, {"string", 0, 3000},       {"array", 2048, 2048},
        {"object", 2048, 2048}, {"null", -5, 3000},        {"other", 2048, 2048},
        {"number", 2048, 2048}, {"top", 2048, 2147483647}, {"huge", 2048, 2048},
        {"huge", 0, 3000},      {"below", 2048, 2048}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.serverId) + " / " + std::to_string(testCase.fallbackMb));
        EXPECT_EQ(config.ramForServer(testCase.serverId, testCase.fallbackMb), testCase.expected);
    }
}

TEST(ConfigRamForServer, OverridesThatAreNotAnObjectCountAsNone) {
    // The array contains an object with a matching server id, which must not be searched.
    for (const json& overrides :
         {json(), json::array({json{{"s1", {{"ram_mb", 1}}}}}), json("s1"), json(6144)}) {
        Config config;
        config.serverOverrides = overrides;
        // Without an override or a positive fallback, the compiled default of 4096 is the answer.
        EXPECT_EQ(config.ramForServer("s1", 0), 4096) << overrides;
        EXPECT_EQ(config.ramForServer("s1", 2048), 2048) << overrides;
    }
}

TEST(ConfigSetRamForServer, CreatesOrUpdatesTheServersEntry) {
    // Null counts as empty at both levels: null overrides and a null server entry each become an
    // object. The last pair shows that other servers and other members of the same entry are kept.
    const std::vector<std::pair<json, json>> cases = {
        {json(), R"({"s1": {"ram_mb": 6144}})"_json},
        {json::object(), R"({"s1": {"ram_mb": 6144}})"_json},
        {R"({"s1": null})"_json, R"({"s1": {"ram_mb": 6144}})"_json},
        {R"({"s2": {"ram_mb": 1}, "s1": {"ram_mb": "x", "keep": true}})"_json,
         R"({"s2": {"ram_mb": 1}, "s1": {"ram_mb": 6144, "keep": true}})"_json},
    };
    for (const auto& [before, after] : cases) {
        Config config;
        config.serverOverrides = before;
        config.setRamForServer("s1", 6144);
        EXPECT_EQ(config.serverOverrides, after) << before;
        // Reads the value back with a fallback of 0, so 6144 can only come from the stored entry.
        EXPECT_EQ(config.ramForServer("s1", 0), 6144) << before;
    }
}

TEST(ConfigSetRamForServer, OtherKindsFailWithTypeError305AndChangeNothing) {
    // The first four values are wrong as a whole; the others are objects whose entry for this
    // server is neither an object nor null.
    const std::vector<json> cases = {json::array({1}),
                                     json("text"),
                                     json(5),
                                     json(true),
                                     R"({"s1": 5})"_json,
                                     R"({"s1": "x", "s2": {}})"_json,
                                     R"({"s1": [1]})"_json,
                                     R"({"s1": false})"_json};
    for (const auto& overrides : cases) {
        Config config;
        config.serverOverrides = overrides;
        try {
            config.setRamForServer("s1", 6144);
            // Reached only when the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error for " << overrides;
        } catch (const json::type_error& e) {
            // The library raises error 305 when a value that cannot hold named members is indexed
            // with a key.
            EXPECT_EQ(e.id, 305) << overrides;
        }
        // The wrong value must neither be replaced by an object nor be partly changed before the
        // error is thrown.
        EXPECT_EQ(config.serverOverrides, overrides);
    }
}
