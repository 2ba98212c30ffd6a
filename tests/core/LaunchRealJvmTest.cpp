#include "core/FileVerifier.h"
#include "core/LaunchService.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace qel;
using core::LaunchParams;
using core::LaunchService;
namespace fs = std::filesystem;

namespace {

constexpr int kToolTimeoutMs = 60000;
constexpr int kGameTimeoutMs = 20000;

// Prints what it received; the token only as a digest, so that it cannot reach the log.
constexpr auto kProbeSource = R"(package probe;

import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;

public class Main {
    static String sha256(String text) throws Exception {
        byte[] digest = MessageDigest.getInstance("SHA-256")
                .digest(text.getBytes(StandardCharsets.UTF_8));
        StringBuilder hex = new StringBuilder();
        for (byte b : digest) {
            hex.append(String.format("%02x", b));
        }
        return hex.toString();
    }

    public static void main(String[] args) throws Exception {
        for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            System.out.println("jvm " + option);
        }
        System.out.println("classpath " + System.getProperty("java.class.path"));
        System.out.println("cwd " + System.getProperty("user.dir"));
        System.out.println("player " + System.getProperty("probe.player"));
        for (int i = 0; i < args.length; i++) {
            boolean secret = i > 0 && args[i - 1].equals("--accessToken");
            System.out.println("arg " + (secret ? "sha256:" + sha256(args[i]) : args[i]));
        }
        String token = System.getenv("QEL_ACCESS_TOKEN");
        System.out.println("env " + (token == null ? "absent" : "sha256:" + sha256(token)));
    }
}
)";

fs::path findJdkBin() {
    std::error_code error;
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("javac"));
    if (!onPath.isEmpty()) {
        const fs::path javac = fs::canonical(onPath.toStdString(), error);
        if (!error) {
            return javac.parent_path();
        }
    }
    for (const auto& jdk : fs::directory_iterator("/usr/lib/jvm", error)) {
        if (fs::exists(jdk.path() / "bin" / "javac", error)) {
            return jdk.path() / "bin";
        }
    }
    return {};
}

void runTool(const fs::path& program, const QStringList& args) {
    QProcess tool;
    tool.start(QString::fromStdString(program.string()), args);
    ASSERT_TRUE(tool.waitForFinished(kToolTimeoutMs)) << program;
    ASSERT_EQ(tool.exitCode(), 0) << program << ": " << tool.readAllStandardError().toStdString();
}

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

TEST(LaunchRealJvmTest, GameReceivesArgumentsWorkingDirAndToken) {
    const fs::path jdkBin = findJdkBin();
    ASSERT_FALSE(jdkBin.empty()) << "no JDK found (install default-jdk-headless)";

    test::TempDir build;
    test::TempDir instanceRoot;
    const fs::path instance = fs::canonical(instanceRoot.path());
    const fs::path jar = instance / "libraries/x/y/game.jar";
    fs::create_directories(jar.parent_path());
    instanceRoot.write("libraries/readme.txt", "not on the class path");
    const fs::path source = build.write("probe/Main.java", kProbeSource);
    ASSERT_NO_FATAL_FAILURE(
        runTool(jdkBin / "javac", {"-d", text(build.path() / "classes"), text(source)}));
    ASSERT_NO_FATAL_FAILURE(runTool(jdkBin / "jar", {"--create", "--file", text(jar), "-C",
                                                     text(build.path() / "classes"), "."}));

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
    for (const auto& line : expectedLines) {
        EXPECT_TRUE(log.has(spdlog::level::info, "[MC] " + line)) << line;
    }
    EXPECT_FALSE(log.mentions(token));
}
