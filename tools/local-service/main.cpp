#include "Digest.h"
#include "LocalService.h"
#include "Options.h"
#include "PackGenerator.h"
#include "RequestLog.h"
#include "ServiceState.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qel::localservice;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPasswordBytes = 8;
constexpr const char* kDefaultEmail = "demo@example.com";

// Used both for blocking and for sigwait, so the two sets cannot drift apart.
sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

fs::path makeTemporaryDir() {
    std::string pattern = (fs::temp_directory_path() / "didoraruruz-local-service-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the real folder
    // name.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return pattern;
}

// What the options name, the kept account for the rest; its sessions only when the account
// stays the same.
ServiceState chooseAccount(const Options& options, const fs::path& stateFile) {
    ServiceState kept = loadState(stateFile);
    Account account;
    account.email = !options.email.empty() ? options.email
                    : kept.account         ? kept.account->email
                                           : kDefaultEmail;
    const bool sameEmail = kept.account && kept.account->email == account.email;
    account.password = !options.password.empty() ? options.password
                       : sameEmail               ? kept.account->password
                                                 : randomToken(kPasswordBytes);
    if (kept.account != account) {
        kept.sessions.clear();
    }
    return {account, kept.sessions};
}

// Standard output and error go to the file from here on; only the owner may read it, since
// the start-up banner holds the password. A link there is refused: following it would append
// the password to whatever file it names and change that file's mode.
void logTo(const fs::path& file) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        throw std::runtime_error("cannot open the log file " + file.string() + ": " +
                                 std::strerror(errno));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

int run(Options options) {
    if (!options.logFile.empty()) {
        logTo(options.logFile);
    }
    const bool temporaryData = options.dataDir.empty();
    const fs::path dataDir = temporaryData ? makeTemporaryDir() : options.dataDir;
    options.dataDir = dataDir;
    fs::create_directories(dataDir);
    // A second service on the folder would print a password of its own and overwrite the
    // first one's account.
    if (!lockDataFolder(dataDir)) {
        logLine("The data folder " + dataDir.string() + " is in use by another service");
        return 1;
    }
    const fs::path stateFile = stateFileIn(dataDir);
    if (options.reset) {
        fs::remove(stateFile);
        logLine("Forgot the kept account and its sessions");
    }
    ServiceState state = chooseAccount(options, stateFile);
    const Account account = *state.account;
    if (options.gameJar.empty() || !fs::is_regular_file(options.gameJar)) {
        logLine("Warning: no demo game jar (" + options.gameJar.string() +
                "); the pack cannot start a game");
    }

    const Pack pack =
        generatePack({"demo", options.packVersion, options.smallPack, options.gameJar},
                     dataDir / "packs" / "demo");
    int64_t bytes = 0;
    for (const PackFileEntry& file : pack.files) {
        bytes += file.size;
    }
    logLine("Pack " + pack.id + " " + pack.version + ": " + std::to_string(pack.files.size()) +
            " files, " + std::to_string(bytes) + " bytes in " + pack.root.string());

    LocalService service(options, pack, account, std::move(state.sessions));
    if (!service.bind(options.port)) {
        logLine("Cannot listen on 127.0.0.1:" + std::to_string(options.port));
        return 1;
    }
    logLine("Listening on " + service.baseUrl());
    logLine("Demo account: " + account.email + " / " + account.password);
    if (!options.readyFile.empty()) {
        writePrivateFile(options.readyFile, "base_url=" + service.baseUrl() +
                                                "\nemail=" + account.email +
                                                "\npassword=" + account.password + "\n");
    }

    std::thread stopper([&service] {
        const sigset_t signals = stopSignals();
        int signal = 0;
        sigwait(&signals, &signal);
        logLine(std::string("Stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        service.stop();
    });
    const bool served = service.listen();
    if (!served) {
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();

    std::error_code ignored;
    if (!options.readyFile.empty()) {
        fs::remove(options.readyFile, ignored);
    }
    if (temporaryData) {
        fs::remove_all(dataDir, ignored);
    }
    logLine("Stopped");
    return served ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // A shell starts background jobs with SIGINT ignored; the service must still stop on it.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Blocked in every thread, so only the stopper thread receives them.
    const sigset_t signals = stopSignals();
    // New threads inherit the mask, so this must precede run, where the threads are started.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.options) {
        // Requested help goes to standard output, a refusal to standard error.
        std::fputs((parsed.message + "\n").c_str(), parsed.helpAsked ? stdout : stderr);
        return parsed.helpAsked ? 0 : 2;
    }
    try {
        return run(*parsed.options);
    } catch (const std::exception& error) {
        logLine(std::string("Failed: ") + error.what());
        return 1;
    }
}
