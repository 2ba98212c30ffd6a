#include "Version.h"
#include "app/App.h"
#include "app/Logging.h"
#include "app/QtTranslation.h"
#include "app/TerminationSignals.h"
#include "config/Config.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <spdlog/spdlog.h>

namespace {

using qel::config::Config;
using qel::platform::Paths;

// Tries the file beside the executable, then the one Paths names, then the embedded resource; the
// first that loads ends the search. applicationDirPath needs the QApplication to exist already.
void loadConfiguration() {
    Config& config = Config::instance();
    const std::filesystem::path besideExecutable =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "config.json";
    if (config.load(besideExecutable) || config.load(Paths::configFilePath())) {
        return;
    }
    QFile embedded(":/config/config.json");
    if (embedded.open(QIODevice::ReadOnly)) {
        const QByteArray data = embedded.readAll();
        if (config.loadFromData(data.constData(), static_cast<std::size_t>(data.size()))) {
            return;
        }
    }
    spdlog::warn("No config.json found — using built-in defaults");
}

// The controller's part of the run. A signal before it begins leaves it out; one during a box of
// its start-up checks closed the box, and the run ends as asked instead of going on.
int runController() {
    if (qel::app::TerminationSignals::received()) {
        return 0;
    }
    qel::app::App controller;
    controller.init();
    if (qel::app::TerminationSignals::received()) {
        return 0;
    }
    // Returning destroys the controller before the shutdown line, while logging still exists:
    // its download workers and game process log while they wind down.
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    // First of all, so that no signal of the start-up ends the run without its shutdown.
    qel::app::TerminationSignals::install();
    QApplication app(argc, argv);
    const qel::app::TerminationSignals endOnSignal;
    QApplication::setApplicationName("DidOraruruz");
    QApplication::setApplicationVersion(qel::kVersion);
    QApplication::setOrganizationName("Qel");
    QApplication::setWindowIcon(QIcon(":/icon.png"));
    QApplication::setStyle("Fusion");

    Paths::init();
    const auto logFile = Paths::currentLogFile();
    qel::app::Logging::setup(logFile);
    spdlog::info("DidOraruruz starting");
    spdlog::info("Log file: {}", logFile.string());
    qel::app::QtTranslation::install();
    loadConfiguration();

    const int exitCode = runController();
    spdlog::info("DidOraruruz shutting down (exit code {})", exitCode);
    qel::app::Logging::shutdown();
    return exitCode;
}
