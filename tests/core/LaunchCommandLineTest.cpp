/*
 * Checks how LaunchService turns LaunchParams into the arguments for starting the game: replacing
 * placeholders, resolving class path entries against the instance folder and putting the final
 * list in order. Substitution and argument tests start from sampleParams() and change what they
 * need, while the class path tests use a real folder tree laid out by their fixture.
 * buildArguments draws on both other steps, so its tests also show which parts of a launch
 * configuration get placeholders replaced and which do not.
 */
#include "core/LaunchService.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace qel;
using core::LaunchParams;
using core::LaunchService;
namespace fs = std::filesystem;

namespace {

// The game folder does not have to exist, because substitution works on text alone. A test that
// needs class path files has to point gameDir at a real folder. The memory limits are left at
// their defaults.
LaunchParams sampleParams() {
    LaunchParams params;
    params.gameDir = "/games/inst";
    params.username = "Steve";
    params.uuid = "u-1";
    params.accessToken = "tok";
    params.clientVersion = "1.20.1";
    params.launchConfig.nativesDir = "natives";
    params.launchConfig.assetIndex = "5";
    return params;
}

// Undoes the joining with ':'. For "a:b" the loop adds "a" and moves start to 2, and the line
// after it adds "b". An empty class path gives no parts, where the loop alone would have led to
// one empty part.
std::vector<std::string> split(const std::string& classpath) {
    std::vector<std::string> parts;
    if (classpath.empty()) {
        return parts;
    }
    std::size_t start = 0;
    for (auto end = classpath.find(':'); end != std::string::npos;
         start = end + 1, end = classpath.find(':', start)) {
        parts.push_back(classpath.substr(start, end - start));
    }
    parts.push_back(classpath.substr(start));
    return parts;
}

} // namespace

// --- placeholder substitution ---

struct SubstitutionCase {
    const char* name;
    std::string text;
    // Receives a fresh sampleParams() for each case, so a change made here does not carry over to
    // the next one.
    std::function<void(LaunchParams&)> adjust;
    std::string expected;
};

TEST(LaunchCommandLineTest, SubstitutesPlaceholdersPassByPassInTableOrder) {
    const auto none = [](LaunchParams&) {
    };
    // Each placeholder is replaced throughout the text before the next one is looked for. A user
    // name "a${uuid}b" thus becomes "au-1b", because the uuid pass comes later, while a uuid
    // holding "${username}" keeps it, as that pass is over. A value holding its own placeholder is
    // not expanded again, so the replacement cannot run forever.
    const std::vector<SubstitutionCase> cases{
        {"every placeholder",
         "${username}|${uuid}|${access_token}|${client_version}|${game_dir}|${assets_dir}|"
         "${asset_index}|${natives_dir}",
         none, "Steve|u-1|tok|1.20.1|/games/inst|/games/inst/assets|5|/games/inst/natives"},
        {"every occurrence", "${uuid}-${uuid}${uuid}", none, "u-1-u-1u-1"},
        {"user name holding a later placeholder", "${username}",
         [](LaunchParams& p) { p.username = "a${uuid}b"; }, "au-1b"},
        {"uuid holding an earlier placeholder", "${uuid}",
         [](LaunchParams& p) { p.uuid = "x${username}"; }, "x${username}"},
        {"user name holding its own placeholder", "<${username}|${username}>",
         [](LaunchParams& p) { p.username = "${username}"; }, "<${username}|${username}>"},
        {"unknown and differently cased names stay", "${name} ${USERNAME} $username {uuid}", none,
         "${name} ${USERNAME} $username {uuid}"},
        {"empty asset index takes the client version", "${asset_index}",
         [](LaunchParams& p) { p.launchConfig.assetIndex.clear(); }, "1.20.1"},
        {"empty natives folder is the instance folder", "${natives_dir}",
         [](LaunchParams& p) { p.launchConfig.nativesDir.clear(); }, "/games/inst/"},
    };
    for (const auto& c : cases) {
        LaunchParams params = sampleParams();
        c.adjust(params);
        EXPECT_EQ(LaunchService::substituteVars(c.text, params), c.expected) << c.name;
    }
}

// --- class path ---

class LaunchClasspathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The names probe the limits of "*.jar": ".jar" matches although std::filesystem sees no
        // extension in it, while "X.JAR" and "notes.txt" do not. The nested folders test the
        // depth, and ".qel" tests folders whose names start with a dot.
        for (const char* file :
             {"libraries/a.jar", "libraries/.jar", "libraries/x.jar", "libraries/X.JAR",
              "libraries/notes.txt", "libraries/x/b.jar", "libraries/x/y/z/c.jar", "client.jar",
              ".qel/staging/s.jar", "natives/lib.so"}) {
            m_instance.write(file, "x");
        }
        m_outside.write("d.jar", "x");
        // A link to a file is expected in the results under its own name.
        fs::create_symlink(m_instance.path() / "client.jar",
                           m_instance.path() / "libraries/linked.jar");
        // No expected list contains outside/d.jar, because the walk does not enter folders reached
        // through a link.
        fs::create_directory_symlink(m_outside.path(), m_instance.path() / "libraries/outside");
    }

    std::string resolve(const std::vector<std::string>& entries) {
        models::LaunchConfig launch;
        launch.classpath = entries;
        return LaunchService::buildClasspath(launch, m_instance.path());
    }

    // The walk order is the file system's, so pattern results are compared as sorted lists.
    std::vector<std::string> sortedFull(std::vector<std::string> relative) const {
        // The prefix is added before sorting, so both sides of a comparison are sorted as full
        // paths.
        for (auto& path : relative) {
            path = (m_instance.path() / path).string();
        }
        std::sort(relative.begin(), relative.end());
        return relative;
    }

    test::TempDir m_instance;
    test::TempDir m_outside;
    test::LogCapture m_log;
};

struct ClasspathCase {
    std::vector<std::string> entries;
    std::vector<std::string> expected;
};

TEST_F(LaunchClasspathTest, ResolvesPlainEntriesAndStarPatterns) {
    const std::vector<std::string> libraryJars{"libraries/.jar",       "libraries/a.jar",
                                               "libraries/linked.jar", "libraries/x.jar",
                                               "libraries/x/b.jar",    "libraries/x/y/z/c.jar"};
    // Walking from the instance folder itself also finds client.jar and the jar below ".qel", so
    // hidden folders are not skipped.
    std::vector<std::string> everyJar = libraryJars;
    everyJar.insert(everyJar.end(), {"client.jar", ".qel/staging/s.jar"});
    // An entry named directly and found again by a pattern stays in twice, as duplicates are not
    // removed.
    std::vector<std::string> twice = libraryJars;
    twice.push_back("libraries/a.jar");

    const std::vector<ClasspathCase> cases{
        {{"libraries/**/*.jar"}, libraryJars},
        {{"libraries/**"}, {}},
        {{"libraries/**/"}, {}},
        {{"libraries/**/x.jar"}, {}},
        {{"libraries/**/*"}, {}},
        {{"libraries/*.jar"}, {}},
        {{"absent/**/*.jar"}, {}},
        {{"**/*.jar"}, everyJar},
        {{"natives"}, {"natives"}},
        {{"libraries/a.jar", "libraries/**/*.jar"}, twice},
    };
    for (const auto& c : cases) {
        m_log.clear();
        auto resolved = split(resolve(c.entries));
        std::sort(resolved.begin(), resolved.end());
        EXPECT_EQ(resolved, sortedFull(c.expected)) << c.entries.front();
        // The single line is the class path summary, so a pattern without results adds no warning,
        // unlike a missing plain entry.
        EXPECT_EQ(m_log.lines().size(), 1u) << c.entries.front();
    }
}

TEST_F(LaunchClasspathTest, KeepsPlainEntriesInOrderAndWarnsAboutMissingOnes) {
    const std::string dir = m_instance.path().string();

    // The empty entry resolves to the instance folder with a trailing slash, which exists and is
    // therefore kept. Plain entries are not reordered, so the whole string can be compared.
    const std::string classpath = resolve({"client.jar", "missing.jar", "", "natives"});

    EXPECT_EQ(classpath, dir + "/client.jar:" + dir + "/:" + dir + "/natives");
    EXPECT_TRUE(
        m_log.has(spdlog::level::warn, "Classpath entry not found: " + dir + "/missing.jar"));
}

TEST_F(LaunchClasspathTest, SummarisesLongClasspathsInTheDebugLine) {
    const std::string dir = m_instance.path().string();
    struct SummaryCase {
        int entries;
        std::string expected;
    };
    // Up to five entries are listed in full. From six on, only the first is shown with the number
    // of the rest, so 6 entries give "+5 more".
    const std::vector<SummaryCase> cases{
        {0, "Classpath (0 entries): "},
        {5, "Classpath (5 entries): " + dir + "/client.jar:" + dir + "/client.jar:" + dir +
                "/client.jar:" + dir + "/client.jar:" + dir + "/client.jar"},
        {6, "Classpath (6 entries): " + dir + "/client.jar ... +5 more"},
        {42, "Classpath (42 entries): " + dir + "/client.jar ... +41 more"},
    };
    for (const auto& c : cases) {
        m_log.clear();
        // Repeating one jar is enough to reach any length, because duplicates are kept.
        resolve(std::vector<std::string>(c.entries, "client.jar"));
        EXPECT_TRUE(m_log.has(spdlog::level::debug, c.expected)) << c.entries;
    }
}

// --- argument list ---

TEST(LaunchCommandLineTest, BuildsTheArgumentListInOrder) {
    // A real folder is needed here, since client.jar reaches the class path only if it exists.
    test::TempDir instance;
    instance.write("client.jar", "x");
    const QString dir = QString::fromStdString(instance.path().string());
    LaunchParams params = sampleParams();
    params.gameDir = instance.path();
    params.minRamMb = 1024;
    params.maxRamMb = 2048;
    auto& launch = params.launchConfig;
    // Only an argument that follows a separate "-p" or "--module-path" gets its ';' turned into
    // ':'. The form with "=" and other options keep theirs. After the doubled "-p", "q;r" is still
    // converted, so the second one counts as an option too.
    launch.jvmArgs = {
        "-p", "a;b;c", "--module-path=a;b", "-Dsep=x;y", "--module-path", "${game_dir};m2", "-p",
        "-p", "q;r",   "-Duser=${username}"};
    launch.classpath = {"client.jar"};
    // The placeholder in the main class stays as written, unlike those in the JVM and game
    // arguments.
    launch.mainClass = "net.example.${username}";
    launch.gameArgs = {"--username",      "${username}",  "--accessToken",
                       "${access_token}", "--assetIndex", "${asset_index}"};

    const QStringList expected{"-Xms1024m",
                               "-Xmx2048m",
                               "-Djava.library.path=" + dir + "/natives",
                               "-Dorg.lwjgl.librarypath=" + dir + "/natives",
                               "-p",
                               "a:b:c",
                               "--module-path=a;b",
                               "-Dsep=x;y",
                               "--module-path",
                               dir + ":m2",
                               "-p",
                               "-p",
                               "q:r",
                               "-Duser=Steve",
                               "-cp",
                               dir + "/client.jar",
                               "net.example.${username}",
                               "--username",
                               "Steve",
                               "--accessToken",
                               "tok",
                               "--assetIndex",
                               "5"};
    EXPECT_EQ(LaunchService::buildArguments(params), expected);
}

// Without class path entries "-cp" disappears together with its value, but the main class keeps
// its place even when empty, which is the last "" in the list.
TEST(LaunchCommandLineTest, LeavesOutTheClasspathOptionWhenNothingResolves) {
    LaunchParams params = sampleParams();
    params.launchConfig.nativesDir.clear();

    // 512 and 4096 are the defaults of LaunchParams, and the trailing slash comes from joining the
    // empty natives folder to the game folder.
    const QStringList expected{"-Xms512m", "-Xmx4096m", "-Djava.library.path=/games/inst/",
                               "-Dorg.lwjgl.librarypath=/games/inst/", ""};
    EXPECT_EQ(LaunchService::buildArguments(params), expected);
}
