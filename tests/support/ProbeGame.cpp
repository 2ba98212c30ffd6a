/*
 * Compiles a small Java program with the JDK found on the machine, packs it into a jar and keeps
 * the jar's bytes in memory. jdkBin() locates the tools, buildJar() runs javac and then jar in a
 * temporary directory, and jar() holds on to the result for the rest of the process. A missing JDK
 * or a failed tool run shows up as an empty string, not as an exception from those steps.
 */
#include "support/ProbeGame.h"

#include "core/JavaManager.h"
#include "support/TempDir.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace qel::test {
namespace fs = std::filesystem;

namespace {

// Applies to one tool run, so javac and jar have this limit each.
constexpr int kToolTimeoutMs = 60000;

constexpr auto kSource = R"(package probe;

import java.io.File;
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
        System.out.flush();
        String signal = System.getProperty("probe.kill");
        if (signal != null) {
            String pid = String.valueOf(ProcessHandle.current().pid());
            new ProcessBuilder("kill", "-" + signal, pid).start().waitFor();
            Thread.sleep(30000);
        }
        String release = System.getProperty("probe.release");
        if (release != null) {
            File file = new File(release);
            for (int waited = 0; !file.exists() && waited < 30000; waited += 20) {
                Thread.sleep(20);
            }
        }
    }
}
)";

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Runs the program to its end and answers true for a normal exit with code 0. A program that
// cannot start or that outlasts the timeout makes waitForFinished() false, so the exit status is
// not looked at then.
bool runTool(const fs::path& program, const QStringList& args) {
    QProcess tool;
    tool.start(text(program), args);
    return tool.waitForFinished(kToolTimeoutMs) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

std::string buildJar() {
    const fs::path bin = ProbeGame::jdkBin();
    if (bin.empty()) {
        return {};
    }
    const TempDir build;
    const fs::path source = build.write("probe/Main.java", kSource);
    const fs::path jar = build.path() / "probe.jar";
    // The two runs depend on each other: jar packs the folder that javac filled, and a failed
    // javac skips it. With -C the paths in the jar start below classes, giving probe/Main.class,
    // which matches the package. No main class is named, so the jar has to be run by class name on
    // a class path.
    if (!runTool(bin / "javac", {"-d", text(build.path() / "classes"), text(source)}) ||
        !runTool(bin / "jar",
                 {"--create", "--file", text(jar), "-C", text(build.path() / "classes"), "."})) {
        return {};
    }
    // The contents are read here because the directory goes with build on return.
    return readFile(jar);
}

} // namespace

fs::path ProbeGame::jdkBin() {
    std::error_code error;
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("javac"));
    if (!onPath.isEmpty()) {
        // The javac on the path is often a symbolic link; resolving it leads to the JDK's real bin
        // folder, where java and jar are expected too.
        const fs::path javac = fs::canonical(onPath.toStdString(), error);
        if (!error) {
            return javac.parent_path();
        }
    }
    // With the error code given, a missing folder makes an empty loop, not an exception. The first
    // match in directory order wins, and that order is unspecified.
    for (const auto& jdk : fs::directory_iterator("/usr/lib/jvm", error)) {
        if (fs::exists(jdk.path() / "bin" / "javac", error)) {
            return jdk.path() / "bin";
        }
    }
    return {};
}

const std::string& ProbeGame::jar() {
    // Initialised on the first call and kept, so an empty result is not tried again either.
    static const std::string bytes = buildJar();
    return bytes;
}

int ProbeGame::javaVersion() {
    static const int version = core::JavaManager::getJavaMajorVersion(jdkBin() / "java");
    return version;
}

} // namespace qel::test
