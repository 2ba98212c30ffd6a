/*
 * Runs scripts/run.sh in a child process with no display set and checks that it soon fails, with a
 * message on standard error and nothing on standard output.
 */
#include "support/TempDir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Without a display the launcher cannot open its window: the script says so and ends before it
// installs, builds or starts anything.
TEST(RunScriptTest, WithoutADisplayEndsBeforeBuildingAndSaysWhatIsMissing) {
    const qel::test::TempDir scratch;
    const fs::path build = scratch.path() / "build";
    // The empty entry leaves QT_QPA_PLATFORM unset; "xcb" shows that naming a platform does not
    // stand in for a display.
    for (const char* platform : {"", "xcb"}) {
        SCOPED_TRACE(platform);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.remove("QT_QPA_PLATFORM");
        if (*platform != '\0') {
            environment.insert("QT_QPA_PLATFORM", platform);
        }
        // The folder does not exist yet, so its absence at the end shows that no build began.
        environment.insert("DIDORARURUZ_BUILD_DIR", QString::fromStdString(build.string()));
        QProcess script;
        script.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        script.start("sh",
                     {QString::fromStdString(
                         (fs::path(DIDORARURUZ_SOURCE_DIR) / "scripts" / "run.sh").string())});
        // False after 30 seconds, so the exit status is read only from a script that has ended.
        ASSERT_TRUE(script.waitForFinished(30000));
        // Far below what even an up-to-date build takes under load.
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(script.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(script.exitCode(), 0);
        const std::string errors = script.readAllStandardError().toStdString();
        EXPECT_NE(errors.find("No display: neither DISPLAY nor WAYLAND_DISPLAY is set"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(script.readAllStandardOutput().toStdString(), "");
        EXPECT_FALSE(fs::exists(build));
    }
}
