/*
 * Runs one small Java program through LaunchService on a JDK found on the machine and checks what
 * really reaches the process. The probe game prints its JVM options, class path, working
 * directory, arguments and token, the service relays those lines to the log under the "[MC] "
 * prefix, and the test looks them up there. The token is compared by its SHA-256 digest, so the
 * same log can also be searched for the plain value, which must not appear.
 */
#include "core/FileVerifier.h"
#include "core/LaunchService.h"
#include "support/LogCapture.h"
#include "support/ProbeGame.h"
#include "support/TempDir.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace qel;
using core::LaunchParams;
using core::LaunchService;
namespace fs = std::filesystem;

namespace {

constexpr int kGameTimeoutMs = 20000;

} // namespace

TEST(LaunchRealJvmTest, GameReceivesArgumentsWorkingDirAndToken) {
    const fs::path jdkBin = test::ProbeGame::jdkBin();
    ASSERT_FALSE(jdkBin.empty()) << "no JDK found (install default-jdk-headless)";
    ASSERT_FALSE(test::ProbeGame::jar().empty()) << "javac or jar failed on the probe game";

    test::TempDir instanceRoot;
    // The expected lines are built from this path, and the JVM may report its directories with
    // symbolic links resolved, so the temp path is made canonical first.
    const fs::path instance = fs::canonical(instanceRoot.path());
    const fs::path jar = instance / "libraries/x/y/game.jar";
    instanceRoot.write("libraries/x/y/game.jar", test::ProbeGame::jar());
    // This file lies below libraries but does not end in .jar; the expected "classpath" line names
    // game.jar alone, so the glob must leave it out.
    instanceRoot.write("libraries/readme.txt", "not on the class path");

    const std::string token = "eyJ.secret-token.value";
    LaunchParams params;
    params.javaPath = jdkBin / "java";
    params.gameDir = instance;
    params.username = "Steve";
    params.uuid = "0f1e2d3c";
    params.accessToken = token;
    params.clientVersion = "1.20.1";
    params.minRamMb = 32;
    params.maxRamMb = 96;
    params.launchConfig.mainClass = "probe.Main";
    params.launchConfig.nativesDir = "natives";
    params.launchConfig.classpath = {"libraries/**/*.jar"};
    params.launchConfig.jvmArgs = {"-Dprobe.player=${username}"};
    // No asset index is set in the parameters, and the expected "arg 1.20.1" shows that
    // ${asset_index} then takes the value of clientVersion.
    params.launchConfig.gameArgs = {"--username",    "${username}",     "--uuid",    "${uuid}",
                                    "--accessToken", "${access_token}", "--gameDir", "${game_dir}",
                                    "--assetIndex",  "${asset_index}"};

    test::LogCapture log;
    LaunchService service;
    QSignalSpy finished(&service, &LaunchService::processFinished);
    ASSERT_TRUE(service.launch(params));
    ASSERT_TRUE(finished.wait(kGameTimeoutMs));
    ASSERT_EQ(finished.first(), (QList<QVariant>{0, QString()})) << log.messages().back();

    const std::string dir = instance.string();
    const std::string digest = core::FileVerifier::sha256Data(token);
    const std::vector<std::string> expectedLines{"jvm -Xms32m",
                                                 "jvm -Xmx96m",
                                                 "jvm -Djava.library.path=" + dir + "/natives",
                                                 "jvm -Dorg.lwjgl.librarypath=" + dir + "/natives",
                                                 "jvm -Dprobe.player=Steve",
                                                 "classpath " + jar.string(),
                                                 "cwd " + dir,
                                                 "player Steve",
                                                 "arg Steve",
                                                 "arg 0f1e2d3c",
                                                 "arg sha256:" + digest,
                                                 "arg " + dir,
                                                 "arg 1.20.1",
                                                 "env sha256:" + digest};
    // Lines are looked up one by one, so their order and any further JVM output do not matter.
    for (const auto& line : expectedLines) {
        EXPECT_TRUE(log.has(spdlog::level::info, "[MC] " + line)) << line;
    }
    EXPECT_FALSE(log.mentions(token));
}
