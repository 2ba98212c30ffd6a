// Two halves of the install benchmark, run as separate processes so that each side is timed as a
// whole process and the installer's memory figures hold the installer alone:
//
//   install_bench serve <dir> <port-file>
//       Serves the files below <dir> on 127.0.0.1 (an ephemeral port, written to <port-file>)
//       until it is terminated. Every answer is application/octet-stream, which the server
//       never compresses, and is streamed from the file; TCP_NODELAY is on.
//   install_bench serve-tls <dir> <port-file> <certificate> <key>
//       The same server over TLS, presenting the certificate (PEM files).
//   install_bench install <manifest-url> <result-file>
//       Installs that pack with PackInstaller into the data directory that XDG_DATA_HOME names,
//       logging as the launcher does, then writes whether it completed and the process's memory
//       before the install and at its peak to <result-file>.
//   install_bench install-screen <manifest-url> <result-file>
//       The same as the player sees it: the launcher's main window is shown (offscreen) on its
//       download screen, which gets every progress record as the controller passes it on.

#include "app/Logging.h"
#include "core/PackInstaller.h"
#include "platform/Paths.h"
#include "ui/DownloadScreen.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kServeBlock = 256 * 1024;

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

struct OpenFile {
    explicit OpenFile(int descriptor)
        : fd(descriptor) {}
    ~OpenFile() { ::close(fd); }
    int fd;
};

void serveFile(const std::string& root, const httplib::Request& request,
               httplib::Response& response) {
    const std::string relative = request.matches[1];
    if (relative.find("..") != std::string::npos) {
        response.status = 403;
        return;
    }
    const int fd = ::open((root + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        response.status = 404;
        return;
    }
    auto file = std::make_shared<OpenFile>(fd);
    response.set_content_provider(
        static_cast<std::size_t>(info.st_size), "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // One buffer per server thread, so that no answer maps fresh memory.
            thread_local std::vector<char> buffer(kServeBlock);
            const ssize_t got = ::pread(file->fd, buffer.data(), std::min(length, buffer.size()),
                                        static_cast<off_t>(offset));
            return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
        });
}

int serve(httplib::Server& server, const std::string& dir, const std::string& portFile) {
    server.new_task_queue = [] {
        return new httplib::ThreadPool(32);
    };
    server.set_tcp_nodelay(true);
    // Clients that reuse connections may do so for the whole run.
    server.set_keep_alive_max_count(1000000);
    server.Get("/(.+)", [dir](const httplib::Request& request, httplib::Response& response) {
        serveFile(dir, request, response);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::ofstream(portFile) << port << "\n";
    server.listen_after_bind();
    return 0;
}

int serveTls(const std::string& dir, const std::string& portFile, const std::string& certificate,
             const std::string& key) {
    httplib::SSLServer server(certificate.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::cerr << "install_bench: cannot use the certificate " << certificate << "\n";
        return 1;
    }
    return serve(server, dir, portFile);
}

// The window of a play request at the moment the install starts, its download screen fed as
// the controller feeds it.
std::unique_ptr<qel::ui::MainWindow> showDownloadScreen(qel::core::PackInstaller& installer) {
    auto window = std::make_unique<qel::ui::MainWindow>();
    qel::ui::DownloadScreen* screen = window->downloadScreen();
    screen->reset();
    screen->showSpinner(QStringLiteral("Проверка доступа..."));
    window->showScreen(qel::ui::MainWindow::Download);
    window->show();
    screen->showSpinner(QStringLiteral("Проверка обновлений..."));
    QObject::connect(&installer, &qel::core::PackInstaller::progressUpdated, window.get(),
                     [screen](const qel::network::DownloadProgress& progress) {
                         screen->updateProgress(progress);
                         screen->setStatus(QStringLiteral("Загрузка файлов..."));
                     });
    return window;
}

int install(int argc, char** argv, const std::string& manifestUrl, const std::string& resultFile,
            bool withScreen) {
    if (withScreen) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const std::unique_ptr<QCoreApplication> application =
        withScreen ? std::make_unique<QApplication>(argc, argv)
                   : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    qel::platform::Paths::init();
    qel::app::Logging::setup(qel::platform::Paths::currentLogFile());

    qel::core::PackInstaller installer;
    const std::unique_ptr<qel::ui::MainWindow> window =
        withScreen ? showDownloadScreen(installer) : nullptr;
    long rssBefore = 0;
    const auto finish = [&](bool completed) {
        std::ofstream(resultFile) << "completed=" << (completed ? 1 : 0)
                                  << " rss_before_kib=" << rssBefore
                                  << " rss_peak_kib=" << statusKib("VmHWM") << "\n";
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
        installer.install(server, "");
    });
    const int code = app.exec();
    qel::app::Logging::shutdown();
    return code;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) {
        httplib::Server server;
        return serve(server, argv[2], argv[3]);
    }
    if (mode == "serve-tls" && argc == 6) {
        return serveTls(argv[2], argv[3], argv[4], argv[5]);
    }
    if ((mode == "install" || mode == "install-screen") && argc == 4) {
        return install(argc, argv, argv[2], argv[3], mode == "install-screen");
    }
    std::cerr << "usage: install_bench serve <dir> <port-file> | "
                 "serve-tls <dir> <port-file> <certificate> <key> | "
                 "install[-screen] <manifest-url> <result-file>\n";
    return 2;
}
