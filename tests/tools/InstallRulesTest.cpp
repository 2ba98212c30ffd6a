#include "support/TempDir.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

// `cmake --install` of this very build into a fresh prefix: the launcher, its icon and a desktop
// entry whose Exec and Icon name what was installed.
TEST(InstallRulesTest, InstallPutsTheLauncherIconAndDesktopEntryUnderThePrefix) {
    const qel::test::TempDir prefix;
    const fs::path buildDir = fs::path(DIDORARURUZ_EXECUTABLE).parent_path();
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start("cmake", {"--install", QString::fromStdString(buildDir.string()), "--prefix",
                            QString::fromStdString(prefix.path().string())});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    const fs::path launcher = prefix.path() / "bin" / "didoraruruz";
    ASSERT_TRUE(fs::is_regular_file(launcher));
    EXPECT_NE(fs::status(launcher).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::file_size(launcher), fs::file_size(DIDORARURUZ_EXECUTABLE));
    const fs::path icon =
        prefix.path() / "share" / "icons" / "hicolor" / "256x256" / "apps" / "didoraruruz.png";
    EXPECT_EQ(qel::test::readFile(icon),
              qel::test::readFile(fs::path(DIDORARURUZ_SOURCE_DIR) / "resources" / "icon.png"));

    const std::string entry =
        qel::test::readFile(prefix.path() / "share" / "applications" / "didoraruruz.desktop");
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    for (const char* line : {"\nType=Application\n", "\nExec=didoraruruz\n", "\nIcon=didoraruruz\n",
                             "\nCategories=Game;\n"}) {
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    }
    // The desktop's own validator, as menus and packaging checks read the entry: no error, and
    // no warning or hint either.
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(
        "desktop-file-validate",
        {QString::fromStdString(
            (prefix.path() / "share" / "applications" / "didoraruruz.desktop").string())});
    ASSERT_TRUE(validate.waitForFinished(30000))
        << "desktop-file-validate did not run (install desktop-file-utils)";
    const std::string verdict = validate.readAll().toStdString();
    EXPECT_EQ(validate.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(validate.exitCode(), 0) << verdict;
    EXPECT_EQ(verdict, "");
    // Nothing else: test programs, the local service and its demo game stay in the build.
    std::size_t installed = 0;
    for (const auto& file : fs::recursive_directory_iterator(prefix.path())) {
        installed += file.is_regular_file();
    }
    EXPECT_EQ(installed, 3u);
}
