#include "Version.h"
#include "app/App.h"
#include "app/Logging.h"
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

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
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
    loadConfiguration();

    int exitCode = 0;
    {
        const qel::app::TerminationSignals endOnSignal;
        qel::app::App controller;
        controller.init();
        exitCode = QApplication::exec();
        spdlog::info("DidOraruruz shutting down (exit code {})", exitCode);
        // Leaving this scope destroys the controller while logging still exists: its download
        // workers and game process may log while they wind down.
    }
    qel::app::Logging::shutdown();
    return exitCode;
}
