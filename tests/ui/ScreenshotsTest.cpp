#include "support/TempDir.h"
#include "ui/MainWindow.h"
#include "ui/SettingsDialog.h"

#include <QImage>
#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Built beside the launcher by tools/screenshots.
const fs::path kRenderer =
    fs::path(DIDORARURUZ_EXECUTABLE).parent_path() / "tools/screenshots/didoraruruz-screenshots";

// The settings dialog as the renderer fills it, measured here in the same environment.
QSize settingsDialogSize() {
    qel::ui::MainWindow window;
    qel::ui::SettingsDialog dialog(&window);
    dialog.setRamLimits(512, 16384);
    dialog.setCurrentRam(2048, 4096);
    dialog.setDataPath(QStringLiteral("/home/player/.local/share/didoraruruz"));
    // The size is read after show, when the layout has fitted the dialog to the values set above.
    dialog.show();
    return dialog.size();
}

} // namespace

TEST(Screenshots, RendererWritesEveryPictureAtItsWidgetsSize) {
    ASSERT_TRUE(fs::exists(kRenderer)) << kRenderer;
    qel::test::TempDir output;
    const fs::path folder = output.path() / "shots";

    QProcess renderer;
    renderer.start(QString::fromStdString(kRenderer.string()),
                   {QString::fromStdString(folder.string())});
    ASSERT_TRUE(renderer.waitForFinished(60000));
    ASSERT_EQ(renderer.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(renderer.exitCode(), 0) << renderer.readAllStandardError().toStdString();

    const QSize window(900, 600);
    const std::vector<std::pair<const char*, QSize>> pictures = {
        {"login-ready", window},
        {"login-error", window},
        {"login-locked", window},
        {"server-list", window},
        {"server-list-minimum", QSize(800, 520)},
        {"download-spinner", window},
        {"download-progress", window},
        {"download-progress-late", window},
        {"download-failed", window},
        {"connection-retrying", window},
        {"settings", settingsDialogSize()},
    };
    for (const auto& [name, size] : pictures) {
        const fs::path file = folder / (std::string(name) + ".png");
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString(file.string()), "PNG")) << file;
        EXPECT_EQ(image.size(), size) << name;
    }
}
