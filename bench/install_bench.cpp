// Two halves of the install benchmark, run as separate processes so that the installer's memory
// figures hold the installer alone:
//
//   install_bench serve <dir> <port-file>
//       Serves the files below <dir> on 127.0.0.1 (an ephemeral port, written to <port-file>)
//       until it is terminated.
//   install_bench install <manifest-url>
//       Installs that pack with PackInstaller into the data directory that XDG_DATA_HOME names,
//       then prints the install's wall time and the process's memory before and at its peak.

#include "core/PackInstaller.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <spdlog/spdlog.h>
#include <string>

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

int serve(const std::string& dir, const std::string& portFile) {
    httplib::Server server;
    if (!server.set_mount_point("/", dir)) {
        std::cerr << "cannot serve " << dir << "\n";
        return 2;
    }
    const int port = server.bind_to_any_port("127.0.0.1");
    std::ofstream(portFile) << port << "\n";
    server.listen_after_bind();
    return 0;
}

int install(int argc, char** argv, const std::string& manifestUrl) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    qel::platform::Paths::init();

    qel::core::PackInstaller installer;
    std::chrono::steady_clock::time_point start;
    long rssBefore = 0;
    const auto finish = [&](bool completed) {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        std::printf("completed=%d seconds=%.6f rss_before_kib=%ld rss_peak_kib=%ld\n",
                    completed ? 1 : 0, seconds.count(), rssBefore, statusKib("VmHWM"));
        app.exit(completed ? 0 : 1);
    };
    QObject::connect(&installer, &qel::core::PackInstaller::installCompleted, &app,
                     [&] { finish(true); });
    QObject::connect(&installer, &qel::core::PackInstaller::installFailed, &app,
                     [&] { finish(false); });

    qel::models::ServerInfo server;
    server.id = "bench";
    server.packManifestUrl = manifestUrl;
    QTimer::singleShot(0, &installer, [&] {
        rssBefore = statusKib("VmRSS");
        start = std::chrono::steady_clock::now();
        installer.install(server, "");
    });
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) {
        return serve(argv[2], argv[3]);
    }
    if (mode == "install" && argc == 3) {
        return install(argc, argv, argv[2]);
    }
    std::cerr << "usage: install_bench serve <dir> <port-file> | install <manifest-url>\n";
    return 2;
}
