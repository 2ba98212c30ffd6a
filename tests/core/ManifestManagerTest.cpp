/*
 * Tests how `ManifestManager` fetches a pack manifest, keeps a local copy, compares it with the
 * files on disk and finds files it doesn't list. Manifests travel as JSON from a local HTTP server
 * through the parser and its path checks, and as indented JSON to and from the instance's folder.
 * The comparison and the orphan search work on real files and links in a temporary folder. Since
 * failures come back as an empty optional or `false`, the tests read the captured log to tell one
 * cause from another. Many of them clear that log between cases, so that a line can't be credited
 * to the wrong one.
 */
#include "core/ManifestManager.h"

#include "core/FileVerifier.h"
#include "platform/Paths.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qel;
using core::ManifestManager;
using models::PackFile;
using models::PackManifest;
using platform::Paths;
namespace fs = std::filesystem;

namespace {

// The largest 64-bit value, which is -1 as `uintmax_t`. `std::filesystem::file_size` gives it back
// when it reports an error through an error code, and the folder case of the diff test expects it
// in the log.
constexpr uintmax_t kUnreadableSize = 18446744073709551615u;

// Uses the project's own hash function, so these tests show that digests are compared properly,
// not that the hash itself is right.
std::string digestOf(const std::string& content) {
    return core::FileVerifier::sha256Data(content);
}

// One entry has a digest and the other has none, one path goes beyond ASCII, and the Java version
// differs from the default of 21. A field lost on the way through JSON would therefore show when
// two manifests are compared.
PackManifest sampleManifest() {
    PackManifest manifest;
    manifest.packId = "survival";
    manifest.version = "1.2";
    manifest.baseUrl = "https://cdn.example.org/survival/";
    manifest.files = {{"mods/a.jar", digestOf("aaa"), 3}, {"config/ключ.toml", "", 5}};
    manifest.launch.mainClass = "net.example.Main";
    manifest.launch.classpath = {"libraries/**"};
    manifest.javaVersion = 17;
    manifest.signature = "sig";
    return manifest;
}

// Lets the JSON library do the quoting, so zero bytes and backslashes reach the parser as valid
// JSON. Size and digest are left out and take their defaults.
std::string fileEntry(const std::string& path) {
    return nlohmann::json{{"path", path}}.dump();
}

// Links to files are listed, folders are not, and links to folders are neither listed nor entered.
// The order is that of the directory walk, which isn't fixed, so callers expect one name at most.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            found.push_back(entry.path().lexically_relative(root).string());
        }
    }
    return found;
}

class ManifestManagerTest : public ::testing::Test {
protected:
    // Paths from `Paths` resolve below this folder, which keeps saved manifests out of the user's
    // real data.
    test::TempDataDir m_data;
    test::TempDir m_instance;
    test::LogCapture m_log;
    ManifestManager m_manager;

    // Serves the body with status 200, so an empty result comes from the document and not from the
    // transfer. The server lives for this one call.
    std::optional<PackManifest> fetchBody(const std::string& body) {
        test::TestHttpServer server;
        server.reply("GET", "/manifest.json", 200, body);
        return m_manager.fetchManifest(server.url("/manifest.json"), "tok");
    }
};

} // namespace

// --- fetch ---

TEST_F(ManifestManagerTest, FetchSendsTheBearerOfEachCallAndReadsTheDocument) {
    // The document ends in a line feed, which the parser must accept, and the query string must
    // reach the server unchanged.
    test::TestHttpServer server;
    server.reply("GET", "/packs/survival.json", 200,
                 nlohmann::json(sampleManifest()).dump() + "\n");
    const std::string url = server.url("/packs/survival.json?v=1");

    const auto manifest = m_manager.fetchManifest(url, "token-1");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, sampleManifest());
    EXPECT_TRUE(
        m_log.has(spdlog::level::info, "Fetched manifest: pack=survival version=1.2 files=2"));
    EXPECT_EQ(server.lastRequest()->target, "/packs/survival.json?v=1");
    EXPECT_EQ(server.lastRequest()->header("Authorization"), "Bearer token-1");

    // An empty token means no `Authorization` header at all, rather than a bare "Bearer". It also
    // shows that the token of the earlier call isn't kept.
    ASSERT_TRUE(m_manager.fetchManifest(url, ""));
    EXPECT_FALSE(server.lastRequest()->hasHeader("Authorization"));
}

TEST_F(ManifestManagerTest, FetchFailuresNameTheUrlAndStatus) {
    std::string unreachable;
    {
        // The server is gone at the closing brace, so its address remains well-formed but nobody
        // answers there.
        test::TestHttpServer gone;
        unreachable = gone.url("/manifest.json");
    }
    test::TestHttpServer server;
    server.reply("GET", "/missing.json", 404, R"({"error":"not found"})");
    struct Case {
        std::string url;
        // 0 stands for a request that got no HTTP answer, as with the closed server and the
        // malformed URL.
        int status;
        // Set for the URL with a line feed, which the log shows as a backslash and an "n". Empty
        // means that the URL is logged as it is.
        std::string logged; // the URL in the log line, when it is not the URL itself
    };
    // The address comes from the service: a line feed in it must not start a line of its own.
    const std::vector<Case> cases = {{server.url("/missing.json"), 404, ""},
                                     {unreachable, 0, ""},
                                     {server.url("/m.json\nFetched manifest: pack=p"), 0,
                                      server.url("/m.json\\nFetched manifest: pack=p")}};
    for (const auto& [url, status, logged] : cases) {
        SCOPED_TRACE(url);
        m_log.clear();
        EXPECT_FALSE(m_manager.fetchManifest(url, "tok"));
        EXPECT_TRUE(m_log.has(spdlog::level::err, "Failed to fetch manifest from " +
                                                      (logged.empty() ? url : logged) + " (HTTP " +
                                                      std::to_string(status) + ")"));
        for (const std::string& message : m_log.messages()) {
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// Covers text that isn't JSON, an empty body, a second document after the first, and valid JSON of
// the wrong type. The last body guards against a boolean being read as a number, which would turn
// `true` into a size of 1.
TEST_F(ManifestManagerTest, FetchRefusesUnreadableDocuments) {
    for (const std::string body :
         {"[]", R"({"files":[{"path":5}]})", "not json", R"({"pack_id":"p"} {})", "",
          R"({"files":[{"path":"a","size":true}]})"}) {
        SCOPED_TRACE(body);
        m_log.clear();
        EXPECT_FALSE(fetchBody(body));
        const auto lines = m_log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, spdlog::level::err);
        // `rfind` with position 0 tests just the start of the message, so the parser's own wording
        // after the colon may vary.
        EXPECT_EQ(lines.back().message.rfind("Failed to parse manifest: ", 0), 0u)
            << lines.back().message;
    }
}

// A ".." component is refused wherever it stands, even in "mods/../a.jar", which would resolve to
// a file inside the instance. Absolute paths and paths with a zero byte are refused as well.
TEST_F(ManifestManagerTest, FetchRefusesPathsThatLeaveTheInstance) {
    const std::vector<std::string> unsafe = {"../outside.jar",
                                             "/etc/x",
                                             "mods/../a.jar",
                                             "..",
                                             "../",
                                             "mods/..",
                                             "//etc/x",
                                             "a/b/../../../c",
                                             "mods/a.jar/..",
                                             std::string("..\0/x", 5),
                                             std::string("mods/a\0", 7)};
    for (const std::string& path : unsafe) {
        SCOPED_TRACE(path);
        m_log.clear();
        // A good entry comes first, so the test shows that one bad path rejects the whole manifest
        // instead of being dropped from the list.
        const std::string body =
            R"({"files":[)" + fileEntry("mods/ok.jar") + "," + fileEntry(path) + "]}";
        EXPECT_FALSE(fetchBody(body));
        EXPECT_TRUE(
            m_log.has(spdlog::level::err,
                      "Failed to parse manifest: file path leaves the instance directory: " +
                          nlohmann::json(path).dump()));
        EXPECT_FALSE(m_log.mentions("Fetched manifest"));
    }
}

// The `.qel` folder holds the local manifest, so a pack may not place files there. Spellings such
// as "./.qel" and ".//.qel" are refused too, which means that "." and empty components are skipped
// before the first real one is compared.
TEST_F(ManifestManagerTest, FetchRefusesPathsIntoTheLauncherFolder) {
    for (const std::string path : {".qel/manifest.json", ".qel", ".qel/", "./.qel/manifest.json",
                                   ".//.qel/x", ".qel/staging/mods/a.jar", ".qel/backup"}) {
        SCOPED_TRACE(path);
        m_log.clear();
        const std::string body =
            R"({"files":[)" + fileEntry("mods/ok.jar") + "," + fileEntry(path) + "]}";
        EXPECT_FALSE(fetchBody(body));
        EXPECT_TRUE(
            m_log.has(spdlog::level::err,
                      "Failed to parse manifest: file path lies in the launcher's folder: " +
                          nlohmann::json(path).dump()));
        EXPECT_FALSE(m_log.mentions("Fetched manifest"));
    }
}

// Repeated slashes, "." components and a trailing slash don't make a new file, so "mods//a.jar"
// collides with "mods/a.jar". Letter case does count: "mods/A.jar" is accepted beside it.
TEST_F(ManifestManagerTest, FetchRefusesTwoSpellingsOfOneFile) {
    struct Case {
        std::string first;
        std::string second;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"mods/a.jar", "mods//a.jar", true},   {"mods/a.jar", "./mods/a.jar", true},
        {"mods/a.jar", "mods/./a.jar", true},  {"mods/a.jar", "mods/a.jar", true},
        {"mods/a.jar", "mods/a.jar/", true},   {"mods/a.jar", "mods/A.jar", false},
        {"mods/a.jar", "mods/a.jar.1", false}, {"mods/a.jar", "a.jar", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        m_log.clear();
        // The unrelated "b.jar" between the two shows that a clash is found even when the entries
        // aren't neighbours.
        const std::string body = R"({"files":[)" + fileEntry(c.first) + "," + fileEntry("b.jar") +
                                 "," + fileEntry(c.second) + "]}";
        EXPECT_EQ(fetchBody(body).has_value(), !c.refused);
        // Comparing with `c.refused` tests both directions: the message must be there for a clash
        // and absent for an accepted pair. It names both paths as they were spelled, the earlier
        // one first.
        EXPECT_EQ(m_log.has(spdlog::level::err,
                            "Failed to parse manifest: two file paths name one file: " +
                                nlohmann::json(c.first).dump() + " and " +
                                nlohmann::json(c.second).dump()),
                  c.refused);
    }
}

// The counterpart of the refusals above. Dots that are part of a name are fine, backslashes and
// "~" are ordinary characters, and `.qel` is reserved just as the first component, so
// "saves/.qel/a" passes.
TEST_F(ManifestManagerTest, FetchKeepsPathsThatStayInside) {
    for (const std::string path :
         {"./mods/a.jar", "mods//a.jar", "mods/./a.jar", "..a/b", "a../b", "mods/..jar", "...",
          "mods\\..\\..\\x", "~/x", "mods/", ".qelx/a", "saves/.qel/a", "mods/.qel", ".qel.txt"}) {
        SCOPED_TRACE(path);
        const auto manifest = fetchBody(R"({"files":[)" + fileEntry(path) + "]}");
        ASSERT_TRUE(manifest);
        // The path comes back as written: checks may normalise it, but the manifest keeps
        // "./mods/a.jar".
        EXPECT_EQ(manifest->files.at(0).path, path);
    }
}

// No field is required: an empty object is a valid manifest, and its log line simply has nothing
// after "pack=" and "version=".
TEST_F(ManifestManagerTest, FetchOfAnEmptyObjectGivesTheDefaults) {
    const auto manifest = fetchBody("{}");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, PackManifest{});
    EXPECT_EQ(manifest->javaVersion, 21);
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Fetched manifest: pack= version= files=0"));
}

// --- local copy ---

TEST_F(ManifestManagerTest, NeverInstalledLoadsNothingSilently) {
    // A missing file is the normal state before the first install, so it gives no result and no
    // log line, unlike the damaged copies in the next test.
    EXPECT_FALSE(m_manager.loadLocalManifest("survival"));
    EXPECT_TRUE(m_log.lines().empty());
}

// A damaged local copy is logged as a warning, whereas a damaged download is an error. The second
// string of each pair is part of the JSON library's own message and shows at which stage reading
// failed: the syntax, the type of a field, or the type of the whole document.
TEST_F(ManifestManagerTest, UnreadableLocalCopyIsAWarning) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "parse_error.101"},
        {"{\"version\":", "parse_error.101"},
        {R"({"files":{}})", "type must be array, but is object"},
        {"[]", "cannot use value() with array"},
    };
    const fs::path path = Paths::instanceManifestPath("survival");
    fs::create_directories(path.parent_path());
    for (const auto& [content, reason] : cases) {
        SCOPED_TRACE(content);
        m_log.clear();
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before it is loaded. `trunc` removes the previous case.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        EXPECT_FALSE(m_manager.loadLocalManifest("survival"));
        const auto lines = m_log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].message.rfind("Failed to load local manifest for survival: ", 0), 0u);
        EXPECT_NE(lines[0].message.find(reason), std::string::npos) << lines[0].message;
    }
}

TEST_F(ManifestManagerTest, SavedCopyReadsBackAndHasTheDocumentForm) {
    // The longer manifest is saved first, with 48 entries added to the two of the sample. If the
    // second save left old bytes behind, they would trail the shorter document.
    PackManifest larger = sampleManifest();
    larger.files.resize(50, PackFile{"filler/x.bin", digestOf("x"), 1});
    ASSERT_TRUE(m_manager.saveLocalManifest(larger, "survival"));
    ASSERT_TRUE(m_manager.saveLocalManifest(sampleManifest(), "survival"));
    EXPECT_EQ(m_log.count("Saved local manifest for survival"), 2);

    const fs::path path = Paths::instanceManifestPath("survival");
    EXPECT_EQ(path, m_data.root() / "didoraruruz/instances/survival/.qel/manifest.json");
    const std::string text = test::readFile(path);
    // The exact form matters: two spaces of indent and no line feed at the end. The keys are
    // sorted, which puts "base_url" first, and text beyond ASCII is written as UTF-8 instead of
    // escapes.
    EXPECT_EQ(text, nlohmann::json(sampleManifest()).dump(2));
    EXPECT_EQ(text.rfind("{\n  \"base_url\": ", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"config/ключ.toml\""), std::string::npos);
    // Nothing but the manifest may remain in the folder, so a temporary file used while saving
    // must be gone.
    EXPECT_EQ(filesBelow(path.parent_path()), std::vector<std::string>{"manifest.json"});

    const auto loaded = m_manager.loadLocalManifest("survival");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sampleManifest());
}

// The local copy may be a link to a file elsewhere. Saving has to write the target and keep both
// the link and the target's mode; a plain rename onto the link's path would replace the link with
// a new file.
TEST_F(ManifestManagerTest, SaveKeepsTheModeAndALinkOfTheLocalCopy) {
    const fs::path path = Paths::instanceManifestPath("survival");
    fs::create_directories(path.parent_path());
    const fs::path elsewhere = m_instance.write("kept/manifest.json", "{}");
    fs::permissions(elsewhere, fs::perms(0640));
    fs::create_symlink(elsewhere, path);

    ASSERT_TRUE(m_manager.saveLocalManifest(sampleManifest(), "survival"));

    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(test::readFile(elsewhere), nlohmann::json(sampleManifest()).dump(2));
    EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0640));
    EXPECT_EQ(filesBelow(path.parent_path()), std::vector<std::string>{"manifest.json"});
}

// A server id becomes one folder name, so ids that are empty, mean the current or parent folder,
// or contain a slash or zero byte are refused by both calls.
TEST_F(ManifestManagerTest, RefusedServerIdsTouchNothing) {
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"a/b", "a/b"},
        {"../escape", "../escape"},
        {std::string("a\0b", 3), "a\\x00b"}};
    for (const auto& [id, logged] : ids) {
        SCOPED_TRACE(logged);
        m_log.clear();
        EXPECT_FALSE(m_manager.saveLocalManifest(sampleManifest(), id));
        EXPECT_FALSE(m_manager.loadLocalManifest(id));
        const auto lines = m_log.lines();
        // One line for each call, in call order: an error from saving, then a warning from
        // loading. The warning includes the id with its zero byte escaped.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].message.rfind("Failed to save manifest: ", 0), 0u);
        EXPECT_EQ(lines[1].level, spdlog::level::warn);
        EXPECT_EQ(lines[1].message.rfind("Failed to load local manifest for " + logged + ": ", 0),
                  0u);
    }
    // Checked after the loop over the whole data folder, so it also covers "../escape" ending up
    // beside the instances.
    EXPECT_TRUE(filesBelow(m_data.root()).empty());
}

TEST_F(ManifestManagerTest, SaveFailuresReturnFalseAndLeaveNoTempFile) {
    // ".qel" is a file, so the manifest folder cannot be made.
    const fs::path blockedQel = Paths::instanceDir("blocked") / ".qel";
    // Makes just the parent, leaving the name `.qel` free for the plain file written next.
    fs::create_directories(blockedQel.parent_path());
    std::ofstream(blockedQel) << "x";
    EXPECT_FALSE(m_manager.saveLocalManifest(sampleManifest(), "blocked"));
    EXPECT_TRUE(m_log.mentions("Cannot create manifest directory: "));

    // The folder comes first: a manifest that cannot be serialised still meets the blocked folder.
    PackManifest unwritable = sampleManifest();
    // This byte isn't valid UTF-8, so the JSON library throws when it writes the document.
    unwritable.packId = "\xff";
    m_log.clear();
    EXPECT_FALSE(m_manager.saveLocalManifest(unwritable, "blocked"));
    EXPECT_TRUE(m_log.mentions("Cannot create manifest directory: "));
    EXPECT_FALSE(m_log.mentions("Failed to save manifest"));
    m_log.clear();
    // The same manifest with a free folder gets past the folder step and fails while being
    // written, and no manifest file may appear.
    EXPECT_FALSE(m_manager.saveLocalManifest(unwritable, "unwritable"));
    EXPECT_TRUE(m_log.mentions("Failed to save manifest: "));
    EXPECT_FALSE(fs::exists(Paths::instanceManifestPath("unwritable")));

    // A folder stands where the manifest goes, so the rename fails.
    const fs::path occupied = Paths::instanceManifestPath("occupied");
    fs::create_directories(occupied);
    EXPECT_FALSE(m_manager.saveLocalManifest(sampleManifest(), "occupied"));
    EXPECT_TRUE(m_log.mentions("Failed to save manifest: cannot replace " + occupied.string()));
    // The save got as far as the rename here, so the temporary file had been written and must be
    // cleaned up on failure.
    EXPECT_EQ(filesBelow(occupied.parent_path()).size(), 0u);
    // The log was last cleared before the "unwritable" case, so this covers that case and the
    // occupied one.
    EXPECT_FALSE(m_log.mentions("Saved local manifest"));
}

// --- diff ---

TEST_F(ManifestManagerTest, DiffFlagsMissingAndWrongSizeEntriesInOrder) {
    // Three bytes are on disk where the manifest expects four, "c.jar" matches, and "a.jar" isn't
    // written at all, which gives one entry of each kind.
    m_instance.write("mods/b.jar", "bbb");
    m_instance.write("mods/c.jar", "ccc");
    PackManifest manifest;
    manifest.files = {{"mods/a.jar", digestOf("aaa"), 3},
                      {"mods/b.jar", digestOf("bbbb"), 4},
                      {"mods/c.jar", digestOf("ccc"), 3}};

    const auto diffs = m_manager.diffManifest(manifest, m_instance.path());
    // The result has one element for each manifest entry, current ones included; callers must read
    // `needsUpdate` and not take presence in the list as a change.
    ASSERT_EQ(diffs.size(), 3u);
    for (std::size_t i = 0; i < diffs.size(); ++i) {
        EXPECT_EQ(diffs[i].file, manifest.files[i]);
    }
    EXPECT_TRUE(diffs[0].needsUpdate);
    EXPECT_TRUE(diffs[1].needsUpdate);
    EXPECT_FALSE(diffs[2].needsUpdate);
    // A current file logs nothing, so the log has the two problems in manifest order and then the
    // total.
    EXPECT_EQ(m_log.messages(),
              (std::vector<std::string>{"Missing: mods/a.jar",
                                        "Size mismatch: mods/b.jar (local=3, expected=4)",
                                        "Manifest diff: 2/3 files need update"}));
}

// The cases share one folder and run in order, so each uses file names of its own. The entry is
// judged step by step: is it there, does the size match, and, if a digest is given, does that
// match. The first failed step decides and writes the log line.
TEST_F(ManifestManagerTest, DiffTestsEachEntryOnDisk) {
    const fs::path root = m_instance.path();
    struct Case {
        const char* name;
        std::function<void()> setUp;
        PackFile entry;
        bool needsUpdate;
        std::vector<std::string> lines;
    };
    // The right digest in capitals. It has to count as a mismatch, because digests are compared as
    // text, letter case included.
    const std::string upperDigest = [] {
        std::string digest = digestOf("data");
        for (char& c : digest) {
            c = static_cast<char>(std::toupper(c));
        }
        return digest;
    }();
    // Two cases guard the size step. A size of -1 must not match an empty file, and a folder must
    // not pass for an empty file: its unreadable size becomes the largest value, which differs
    // from 0.
    const std::vector<Case> cases = {
        {"upper-case digest",
         [&] { m_instance.write("u.jar", "data"); },
         {"u.jar", upperDigest, 4},
         true,
         {"Hash mismatch for " + (root / "u.jar").string() + ": expected=" + upperDigest +
              ", actual=" + digestOf("data"),
          "Hash mismatch: u.jar"}},
        {"no digest: the size decides",
         [&] { m_instance.write("n.jar", "other"); },
         {"n.jar", "", 5},
         false,
         {}},
        {"size is tested before the digest",
         [&] { m_instance.write("s.jar", "data"); },
         {"s.jar", digestOf("other"), 5},
         true,
         {"Size mismatch: s.jar (local=4, expected=5)"}},
        {"a negative size never matches",
         [&] { m_instance.write("neg.jar", ""); },
         {"neg.jar", "", -1},
         true,
         {"Size mismatch: neg.jar (local=0, expected=-1)"}},
        {"a folder at the file's path",
         [&] { fs::create_directories(root / "dir.jar"); },
         {"dir.jar", "", 0},
         true,
         {"Size mismatch: dir.jar (local=" + std::to_string(kUnreadableSize) + ", expected=0)"}},
        {"a broken link is missing",
         [&] { fs::create_symlink(root / "nowhere", root / "l.jar"); },
         {"l.jar", "", 0},
         true,
         {"Missing: l.jar"}},
        {"a link to the right file is current",
         [&] {
             // Both size and digest are taken through the link, so a link to the right content
             // needs no update. A broken link is "missing" for the same reason.
             m_instance.write("real.jar", "data");
             fs::create_symlink(root / "real.jar", root / "link.jar");
         },
         {"link.jar", digestOf("data"), 4},
         false,
         {}},
        {"./ prefix resolves",
         [&] { m_instance.write("mods/d.jar", "data"); },
         {"./mods/d.jar", digestOf("data"), 4},
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are made before the log is cleared, and the diff runs after, so the messages
        // belong to this case.
        c.setUp();
        m_log.clear();
        PackManifest manifest;
        manifest.files = {c.entry};
        const auto diffs = m_manager.diffManifest(manifest, root);
        ASSERT_EQ(diffs.size(), 1u);
        EXPECT_EQ(diffs[0].needsUpdate, c.needsUpdate);
        // A copy, because the total line is appended and the case itself is const.
        auto lines = c.lines;
        lines.push_back(std::string("Manifest diff: ") + (c.needsUpdate ? "1" : "0") +
                        "/1 files need update");
        EXPECT_EQ(m_log.messages(), lines);
    }
}

// Nothing to compare is still reported as 0/0, in contrast to the orphan search, which stays
// silent when it finds nothing.
TEST_F(ManifestManagerTest, DiffOfAnEmptyManifest) {
    EXPECT_TRUE(m_manager.diffManifest(PackManifest{}, m_instance.path()).empty());
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Manifest diff: 0/0 files need update"));
}

// --- orphans ---

TEST_F(ManifestManagerTest, OrphansSkipTheLauncherFolderAndListedFiles) {
    // Three files lie in the launcher's folder and two are listed in the manifest, so
    // "options.txt" is what remains. The path beyond ASCII checks that listed names and names read
    // from disk compare equal.
    const fs::path root = m_instance.path();
    m_instance.write(".qel/manifest.json", "{}");
    m_instance.write(".qel/backup/mods/a.jar", "old");
    m_instance.write(".qel/staging/mods/a.jar", "new");
    m_instance.write("mods/a.jar", "aaa");
    m_instance.write("config/ключ.toml", "hello");
    m_instance.write("options.txt", "fov:90");

    const auto orphans = m_manager.findOrphanFiles(sampleManifest(), root);
    // Orphans come back with the instance folder in front, not as paths relative to it.
    EXPECT_EQ(orphans, std::vector<fs::path>{root / "options.txt"});
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Found 1 orphan files in " + root.string()));
}

TEST_F(ManifestManagerTest, OrphansOfAMissingInstanceAreNoneAndSilent) {
    // A folder that doesn't exist must give an empty list rather than an exception.
    EXPECT_TRUE(m_manager.findOrphanFiles(sampleManifest(), m_instance.path() / "none").empty());
    // Here the folder exists but is empty; a count of zero isn't logged either.
    EXPECT_TRUE(m_manager.findOrphanFiles(PackManifest{}, m_instance.path()).empty());
    EXPECT_TRUE(m_log.lines().empty());
}

// The search compares the manifest's text with the relative path from the walk and doesn't
// normalise it. The entry "./mods/a.jar" therefore doesn't cover "mods/a.jar".
TEST_F(ManifestManagerTest, OrphanKeysAreExactWalkPaths) {
    const fs::path root = m_instance.path();
    m_instance.write("mods/a.jar", "aaa");
    // A plain file named `.qel` is an orphan; what is skipped is the content of a folder of that
    // name at the top level. So ".qelx" and "saves/.qel" are searched as usual.
    m_instance.write(".qel", "a file, not the launcher's folder");
    m_instance.write(".qelx/f.txt", "x");
    m_instance.write("saves/.qel/f.txt", "x");
    // This name is missing from the expected orphans: a backslash after `.qel` is treated like a
    // slash, so the file counts as part of the launcher's folder.
    m_instance.write(".qel\\odd.txt", "a backslash in the name");
    m_instance.write("elsewhere/target.txt", "x");
    // A link to a file is an orphan under its own name even though its target is listed. The
    // broken link and the link to a folder aren't reported, and the linked folder isn't entered,
    // or "target.txt" would appear a second time.
    fs::create_symlink(root / "elsewhere/target.txt", root / "link.txt");
    fs::create_symlink(root / "nowhere", root / "broken.txt");
    fs::create_symlink(root / "elsewhere", root / "linked-dir");
    PackManifest manifest;
    manifest.files = {{"./mods/a.jar", "", 3}, {"elsewhere/target.txt", "", 1}};

    // Shows the contrast: on disk "./mods/a.jar" resolves, so the diff calls the same file current
    // that the search below reports.
    ASSERT_FALSE(m_manager.diffManifest(manifest, root).at(0).needsUpdate);
    auto orphans = m_manager.findOrphanFiles(manifest, root);
    // The walk order isn't fixed, so the list is sorted before it is compared.
    std::sort(orphans.begin(), orphans.end());
    EXPECT_EQ(orphans,
              (std::vector<fs::path>{root / ".qel", root / ".qelx/f.txt", root / "link.txt",
                                     root / "mods/a.jar", root / "saves/.qel/f.txt"}));
    EXPECT_TRUE(m_log.has(spdlog::level::info, "Found 5 orphan files in " + root.string()));
}

// Hashing runs on several threads, and large files early in the list finish after small ones;
// the result and the log still follow the manifest.
TEST_F(ManifestManagerTest, DiffOfManyFilesKeepsManifestOrderInResultAndLog) {
    // The 120 entries rotate through four states, 30 of each. The expected flags and log lines are
    // built in the same loop, in manifest order.
    const fs::path root = m_instance.path();
    PackManifest manifest;
    std::vector<bool> expectedFlags;
    std::vector<std::string> expectedLines;
    for (int i = 0; i < 120; ++i) {
        const std::string path = "mods/f" + std::to_string(i) + ".jar";
        // The first eight contents have four million bytes, the others between 1008 and 1119.
        // Entries 0, 1, 4 and 5 are large and get hashed, so small files behind them can finish
        // earlier.
        const std::string content(i < 8 ? 4'000'000 : 1000 + i, static_cast<char>('a' + i % 26));
        const auto size = static_cast<int64_t>(content.size());
        switch (i % 4) {
        case 0: // current
            m_instance.write(path, content);
            manifest.files.push_back({path, digestOf(content), size});
            expectedFlags.push_back(false);
            break;
        case 1: // same size, other bytes
        {
            std::string other = content;
            // The contents use letters from "a" to "z", so "#" is sure to differ. It replaces the
            // last byte, which leaves the size equal and makes the digest decide.
            other.back() = '#';
            m_instance.write(path, other);
            manifest.files.push_back({path, digestOf(content), size});
            expectedFlags.push_back(true);
            // A wrong digest writes two lines, one with both digests and the full path and one
            // with the manifest path. They must stay together even when other files are hashed at
            // the same time.
            expectedLines.push_back("Hash mismatch for " + (root / path).string() + ": expected=" +
                                    digestOf(content) + ", actual=" + digestOf(other));
            expectedLines.push_back("Hash mismatch: " + path);
            break;
        }
        case 2: // missing
            manifest.files.push_back({path, digestOf(content), size});
            expectedFlags.push_back(true);
            expectedLines.push_back("Missing: " + path);
            break;
        default: // one byte short
            // Dropping one byte makes the size step fail, so no digest line is expected for these
            // entries.
            m_instance.write(path, content.substr(1));
            manifest.files.push_back({path, digestOf(content), size});
            expectedFlags.push_back(true);
            expectedLines.push_back("Size mismatch: " + path +
                                    " (local=" + std::to_string(size - 1) +
                                    ", expected=" + std::to_string(size) + ")");
            break;
        }
    }
    // 30 wrong digests, 30 missing and 30 short files make 90; the other 30 are current.
    expectedLines.push_back("Manifest diff: 90/120 files need update");

    const auto diffs = m_manager.diffManifest(manifest, root);

    ASSERT_EQ(diffs.size(), manifest.files.size());
    for (std::size_t i = 0; i < diffs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(diffs[i].file, manifest.files[i]);
        EXPECT_EQ(diffs[i].needsUpdate, expectedFlags[i]);
    }
    // Compares the whole log: 60 digest lines, 30 missing, 30 size lines and the total, 121 in
    // all. A line out of order fails the test even if the flags are right.
    EXPECT_EQ(m_log.messages(), expectedLines);
}
