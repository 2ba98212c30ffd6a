/*
 * Finds or installs a Java executable of a requested major version. ensureJava first locks the
 * configured runtime, if there is one with a usable id, and keeps the lock while findOrInstall
 * looks in the launcher's own folder, then on the machine, and at last downloads. The download
 * lands in the cache folder, must match the configured digest, and is then unpacked into the
 * install folder. Lock, cached archive and install folder are all named after the distribution's
 * id, which ties them to one another.
 */
#include "core/JavaManager.h"

#include "config/Config.h"
#include "core/FileVerifier.h"
#include "core/RuntimeArchiveExtractor.h"
#include "platform/LogEscape.h"
#include "platform/Paths.h"
#include "platform/PlatformNames.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <cstdlib>
#include <spdlog/spdlog.h>
#include <system_error>
#include <vector>

namespace qel::core {

namespace fs = std::filesystem;
using platform::kArchName;
using platform::kOSName;

namespace {

// Applies to each probed candidate separately, so three candidates that hang hold up the search
// for about 30 seconds.
constexpr int kProbeTimeoutMs = 10000;
constexpr int kWhichTimeoutMs = 5000;
// Long enough for another launcher to download (at most 300 s), verify and unpack a runtime.
constexpr int64_t kRuntimeLockWaitMs = 6 * 60 * 1000;
constexpr int kRuntimeLockPollMs = 100;
// Far above any real runtime archive; a longer download fails.
constexpr int64_t kMaxArchiveBytes = int64_t{1} << 30;
constexpr const char* kSystemJavaBases[] = {
    "/usr/lib/jvm", "/usr/local/lib/jvm", "/usr/java", "/opt/java", "/opt/jdk", "/usr/local/java"};

fs::path installDirOf(const models::JavaDistribution& distribution) {
    return platform::Paths::javaDir() / distribution.id;
}

// With the id jdk21 and the binary path bin/java this gives jdk21/bin/java below the Java folder.
fs::path javaExecutableOf(const models::JavaDistribution& distribution) {
    return installDirOf(distribution) / distribution.binaryPath;
}

// The archive type serves here as a file name ending: the id jdk21 with the type tar.gz gives
// jdk21.tar.gz.
fs::path cachedArchiveOf(const models::JavaDistribution& distribution) {
    return platform::Paths::cacheDir() / (distribution.id + "." + distribution.archiveType);
}

// The lock file lies beside the install folder, not inside it, so removing a failed install leaves
// the held lock file in place.
fs::path runtimeLockOf(const models::JavaDistribution& distribution) {
    return platform::Paths::javaDir() / (distribution.id + ".lock");
}

// Tries again until the lock is free or the wait is over. The window keeps being painted
// meanwhile; clicks wait until the runtime step is done, as they do during a download.
std::optional<platform::FileLock> waitForLock(const fs::path& path, std::error_code& error) {
    std::optional<platform::FileLock> lock;
    const QDeadlineTimer deadline(kRuntimeLockWaitMs);
    QEventLoop loop;
    QTimer poll;
    // Polling ends when the lock is taken, when an error other than busy shows that waiting will
    // not help, or when the time is up. In the last two cases the lock stays empty and the error
    // tells lockRuntime which message to log. The first try comes one interval after the start,
    // since lockRuntime has just made one.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        lock = platform::FileLock::tryTake(path, error);
        if (lock || !platform::FileLock::isBusy(error) || deadline.hasExpired()) {
            loop.quit();
        }
    });
    poll.start(kRuntimeLockPollMs);
    // Also ends early when the application quits.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return lock;
}

// The error_code overload does not throw; a path that cannot be examined, for example for lack of
// permission, counts as missing.
bool existsQuietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool isDirectoryQuietly(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The id names the install folder and the cached archive, so it must be one plain path
// component; a digest is required, since the archive's content is run as it arrived.
bool isDownloadable(const models::JavaDistribution& distribution) {
    if (!platform::Paths::isValidInstanceId(distribution.id)) {
        spdlog::error("Refusing Java distribution \"{}\": its id is not a plain folder name",
                      platform::logEscaped(distribution.id));
        return false;
    }
    if (distribution.sha256.empty()) {
        spdlog::error("Refusing Java distribution {}: no SHA-256 digest configured",
                      platform::logEscaped(distribution.id));
        return false;
    }
    return true;
}

QString programOf(const fs::path& path) {
    return QFile::decodeName(path.c_str());
}

// --- system search --------------------------------------------------------------------------

void addIfExists(std::vector<fs::path>& candidates, const fs::path& path) {
    if (existsQuietly(path)) {
        candidates.push_back(path);
    }
}

void collectJavaHome(std::vector<fs::path>& candidates) {
    if (const char* javaHome = std::getenv("JAVA_HOME")) {
        addIfExists(candidates, fs::path(javaHome) / "bin" / "java");
    }
}

// One level deep, in the order the file system lists the entries.
void collectFromBase(std::vector<fs::path>& candidates, const fs::path& base) {
    std::error_code error;
    fs::directory_iterator it(base, error);
    // A base folder that does not exist sets the error at once and adds nothing. A failure midway
    // ends the walk but keeps the candidates found so far.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        // Links to folders are followed, so a linked runtime counts like a real one and may appear
        // twice in the list.
        if (isDirectoryQuietly(it->path())) {
            addIfExists(candidates, it->path() / "bin" / "java");
        }
    }
}

// The resolved form of each printed path goes first, so a link is probed through its target.
void collectFromWhich(std::vector<fs::path>& candidates) {
    QProcess which;
    which.start(QStringLiteral("which"), {QStringLiteral("java")}, QIODevice::ReadWrite);
    // Covers a which command that cannot be started or hangs, as well as its nonzero exit code
    // when it finds no java.
    if (!which.waitForFinished(kWhichTimeoutMs) || which.exitStatus() != QProcess::NormalExit ||
        which.exitCode() != 0) {
        return;
    }
    for (const QByteArray& piece : which.readAllStandardOutput().split('\n')) {
        const QByteArray line = piece.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const fs::path printed(line.toStdString());
        std::error_code error;
        // If /usr/bin/java is a link into /usr/lib/jvm, the target is added first and the link
        // after it. Resolving fails for a path that does not exist, so the target needs no
        // existence check of its own.
        const fs::path canonical = fs::canonical(printed, error);
        if (!error && canonical != printed) {
            candidates.push_back(canonical);
        }
        addIfExists(candidates, printed);
    }
}

// The order is the order of preference, because findSystemJava stops at the first match:
// JAVA_HOME, the fixed base folders, then the search path. Duplicates stay in the list and cost at
// most another probe.
std::vector<fs::path> collectSystemCandidates() {
    std::vector<fs::path> candidates;
    collectJavaHome(candidates);
    for (const char* base : kSystemJavaBases) {
        collectFromBase(candidates, base);
    }
    collectFromWhich(candidates);
    return candidates;
}

} // namespace

JavaManager::JavaManager(QObject* parent)
    : QObject(parent) {}

fs::path JavaManager::ensureJava(int version) {
    // Held from the search on: a runtime another launcher is still unpacking must neither count
    // as found nor be downloaded over. An id that names no folder needs none, as it is never
    // installed.
    std::optional<platform::FileLock> lock;
    // A version without a configured row skips the lock as well: nothing can be installed for it,
    // and the system search can still succeed.
    if (const auto distribution = configuredRow(version);
        distribution && platform::Paths::isValidInstanceId(distribution->id)) {
        lock = lockRuntime(*distribution);
        if (!lock) {
            return {};
        }
    }
    // The lock outlives this call, so it also covers the download, the unpacking and the change of
    // file mode.
    return findOrInstall(version);
}

std::optional<platform::FileLock>
JavaManager::lockRuntime(const models::JavaDistribution& distribution) {
    const fs::path path = runtimeLockOf(distribution);
    std::error_code error;
    // On a first run the Java folder may not exist yet, and the lock file has to be created in it.
    fs::create_directories(path.parent_path(), error);
    std::optional<platform::FileLock> lock = platform::FileLock::tryTake(path, error);
    if (!lock && platform::FileLock::isBusy(error)) {
        spdlog::info("Waiting for another launcher to finish installing Java {}",
                     platform::logEscaped(distribution.id));
        lock = waitForLock(path, error);
    }
    if (lock) {
        return lock;
    }
    // The error is still busy when the wait ran out or the application quit during it; anything
    // else means the lock file itself could not be taken.
    if (platform::FileLock::isBusy(error)) {
        spdlog::error("Gave up waiting for another launcher installing Java {}",
                      platform::logEscaped(distribution.id));
    } else {
        spdlog::error("Cannot lock Java {}: {}", platform::logEscaped(distribution.id),
                      error.message());
    }
    return std::nullopt;
}

// Goes from cheap to costly: an existence check for the launcher's own install, then a started
// process per system candidate, then a download. The caller must already hold the runtime's lock
// if the version has an installable row.
fs::path JavaManager::findOrInstall(int version) {
    if (auto local = findLocalJava(version)) {
        return *local;
    }
    if (auto system = findSystemJava(version)) {
        return *system;
    }
    spdlog::info("No local or system Java {} found, attempting download...", version);
    const auto distribution = selectDistribution(version);
    if (!distribution) {
        spdlog::error("Cannot download Java {}: no distribution configured for {}/{}", version,
                      kOSName, kArchName);
        return {};
    }
    Q_EMIT statusMessage(QStringLiteral("Downloading Java %1...").arg(version));
    if (!downloadJava(*distribution)) {
        return {};
    }
    const fs::path executable = javaExecutableOf(*distribution);
    if (!existsQuietly(executable)) {
        spdlog::error("Java binary not found at expected path after extraction: {}",
                      platform::logEscaped(executable.string()));
        return {};
    }
    std::error_code ignored;
    // Adding keeps the other mode bits, so 0644 becomes 0755. This runs after a fresh install
    // alone; an executable found by findLocalJava is returned with its mode as it is. A failure
    // here is ignored and the path is still returned.
    fs::permissions(executable,
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ignored);
    spdlog::info("Java {} ready at {}", version, platform::logEscaped(executable.string()));
    return executable;
}

std::optional<models::JavaDistribution> JavaManager::configuredRow(int version) const {
    for (const auto& distribution : config::Config::instance().javaDistributions) {
        // Version, system and architecture must all match exactly; if several rows do, the first
        // one wins.
        if (distribution.javaVersion == version && distribution.os == kOSName &&
            distribution.arch == kArchName) {
            return distribution;
        }
    }
    return std::nullopt;
}

std::optional<models::JavaDistribution> JavaManager::selectDistribution(int version) const {
    if (auto distribution = configuredRow(version)) {
        return distribution;
    }
    spdlog::debug("No Java {} distribution configured for {}/{}", version, kOSName, kArchName);
    return std::nullopt;
}

std::optional<fs::path> JavaManager::findLocalJava(int version) const {
    const auto distribution = selectDistribution(version);
    if (!distribution) {
        return std::nullopt;
    }
    const fs::path executable = javaExecutableOf(*distribution);
    if (!existsQuietly(executable)) {
        return std::nullopt;
    }
    spdlog::info("Found local Java {}: {}", version, platform::logEscaped(executable.string()));
    return executable;
}

// Reads standard output and falls back to standard error when that is empty; the exit code is not
// looked at. The digits must directly follow the name: "openjdk 21.0.2" gives 21, while a text
// like "java version" followed by a quoted number does not match and gives 0.
int JavaManager::getJavaMajorVersion(const fs::path& executable) {
    static const QRegularExpression kVersionPattern(QStringLiteral("(?:openjdk|java)\\s+(\\d+)"));
    QProcess process;
    process.start(programOf(executable), {QStringLiteral("--version")}, QIODevice::ReadWrite);
    // False also when the program could not be started. After a timeout the QProcess destructor
    // kills the child that is still running.
    if (!process.waitForFinished(kProbeTimeoutMs)) {
        return 0;
    }
    QByteArray output = process.readAllStandardOutput();
    if (output.isEmpty()) {
        output = process.readAllStandardError();
    }
    const QRegularExpressionMatch match = kVersionPattern.match(QString::fromUtf8(output));
    if (!match.hasMatch()) {
        return 0;
    }
    bool fits = false;
    const int major = match.captured(1).toInt(&fits);
    // A number too large for int, such as 99999999999, also becomes 0, the value for an unreadable
    // version.
    return fits ? major : 0;
}

std::optional<fs::path> JavaManager::findSystemJava(int version) const {
    spdlog::info("Searching for system Java {}...", version);
    for (const fs::path& candidate : collectSystemCandidates()) {
        const int found = getJavaMajorVersion(candidate);
        spdlog::debug("Java candidate: {} -> version {}", candidate.string(), found);
        // The version must be equal, not just high enough: Java 21 does not satisfy a request for
        // 17. Candidates after the first match are not started.
        if (found == version) {
            spdlog::info("Found system Java {} at {}", version, candidate.string());
            return candidate;
        }
    }
    spdlog::warn("No system Java {} found", version);
    return std::nullopt;
}

bool JavaManager::downloadJava(const models::JavaDistribution& distribution) {
    if (!isDownloadable(distribution)) {
        return false;
    }
    const fs::path archivePath = cachedArchiveOf(distribution);
    const fs::path installDir = installDirOf(distribution);
    spdlog::info("Downloading Java: {} -> {}", platform::logEscaped(distribution.url),
                 platform::logEscaped(archivePath.string()));
    // Blocks until the transfer ends; downloadProgress is emitted from the callback passed in
    // here.
    const auto response = m_http.downloadFile(
        distribution.url, archivePath.string(),
        [this](int64_t downloaded, int64_t total) { Q_EMIT downloadProgress(downloaded, total); },
        nullptr, {}, kMaxArchiveBytes);
    if (!response.succeeded()) {
        spdlog::error("Failed to download Java: {}", platform::logEscaped(response.error));
        return false;
    }
    std::error_code ignored;
    Q_EMIT statusMessage(QStringLiteral("Verifying Java archive..."));
    // verify accepts an empty expected digest, so this check relies on isDownloadable having
    // refused such a row above. A mismatching archive is deleted so that it does not stay in the
    // cache.
    if (!FileVerifier::verify(archivePath, distribution.sha256)) {
        spdlog::error("Java archive SHA-256 verification failed");
        fs::remove(archivePath, ignored);
        return false;
    }
    Q_EMIT statusMessage(QStringLiteral("Extracting Java..."));
    fs::create_directories(installDir, ignored);
    // Links in the archive may lead anywhere, so where the executable really lies is checked
    // before ensureJava changes its mode and hands it out.
    if (!extractArchive(archivePath, installDir, distribution.archiveType) ||
        !RuntimeArchiveExtractor(installDir).holds(javaExecutableOf(distribution))) {
        spdlog::error("Failed to extract Java archive");
        // A partly unpacked runtime must not stay: findLocalJava tests no more than whether the
        // executable exists, and would hand out the remains on the next call.
        fs::remove_all(installDir, ignored);
        return false;
    }
    // The unpacked folder is all that later calls look at, so the archive has served its purpose.
    fs::remove(archivePath, ignored);
    spdlog::info("Java {} installed to {}", platform::logEscaped(distribution.id),
                 platform::logEscaped(installDir.string()));
    return true;
}

bool JavaManager::extractArchive(const fs::path& archivePath, const fs::path& destination,
                                 const std::string& /*archiveType*/) {
    return RuntimeArchiveExtractor(destination).extract(archivePath);
}

} // namespace qel::core
