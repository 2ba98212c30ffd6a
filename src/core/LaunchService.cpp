/*
 * Builds the game's Java command line, runs it as a child process and relays its output to the log
 * and to processOutput with the access token masked. launch sets up a new QProcess for each start
 * and stores the token before starting it, since the masking depends on it. While the game runs,
 * the read handlers pass on lines and keep cut-off ends per channel in m_carried;
 * onProcessFinished relays what is left and then announces the end. These handlers are driven by
 * Qt signals, so the service's thread must keep running its event loop after launch returns.
 */
#include "core/LaunchService.h"

#include "platform/LogEscape.h"

#include <QProcessEnvironment>
#include <algorithm>
#include <array>
#include <spdlog/spdlog.h>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::core {

namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kShutdownTimeoutMs = 5000;
constexpr std::size_t kFullSummaryLimit = 5;
// A longer run of output without a line feed is handed on in pieces of this size, so a game
// that never ends its line cannot make the launcher buffer without bound.
constexpr qint64 kMaxLineBytes = 64 * 1024;
constexpr auto kTokenMask = "********";

// Replaces every occurrence, searching on after each inserted value so that a value holding
// the needle is inserted only once.
void replaceAll(std::string& text, const std::string& needle, const std::string& value) {
    // The needle must not be empty, because an empty one is found at every position.
    for (auto pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + value.size())) {
        text.replace(pos, needle.size(), value);
    }
}

bool isModulePathOption(const QString& arg) {
    return arg == QLatin1String("-p") || arg == QLatin1String("--module-path");
}

// Only "*.suffix" file patterns select anything; the answer is the suffix, empty otherwise.
std::string fileSuffixOf(const std::string& pattern) {
    // "*.jar" gives ".jar", while "*" and "native*.jar" give the empty string and so select
    // nothing.
    return pattern.starts_with("*.") ? pattern.substr(1) : std::string();
}

void addMatchingFiles(const fs::path& base, const std::string& suffix,
                      std::vector<std::string>& paths) {
    std::error_code error;
    // The files come in the order the file system lists them. A missing folder adds nothing, and
    // an error midway ends the walk with the files found so far.
    for (fs::recursive_directory_iterator it(base, error), end; !error && it != end;
         it.increment(error)) {
        // Kept apart from the walk's own error, so one entry that cannot be examined is skipped
        // without ending the loop.
        std::error_code typeError;
        if (it->is_regular_file(typeError) && it->path().filename().string().ends_with(suffix)) {
            paths.push_back(it->path().string());
        }
    }
}

void addPatternEntry(const std::string& entry, std::size_t starsAt, const fs::path& gameDir,
                     std::vector<std::string>& paths) {
    std::string prefix = entry.substr(0, starsAt);
    if (prefix.ends_with('/')) {
        prefix.pop_back();
    }
    const std::size_t patternAt = starsAt + 3;
    const std::string suffix =
        fileSuffixOf(patternAt < entry.size() ? entry.substr(patternAt) : std::string());
    if (!suffix.empty()) {
        addMatchingFiles(gameDir / prefix, suffix, paths);
    }
}

void addPlainEntry(const std::string& entry, const fs::path& gameDir,
                   std::vector<std::string>& paths) {
    const fs::path path = gameDir / entry;
    std::error_code error;
    // A missing entry is left out with a warning; it does not stop the launch.
    if (fs::exists(path, error)) {
        paths.push_back(path.string());
    } else {
        spdlog::warn("Classpath entry not found: {}", platform::logEscaped(path.string()));
    }
}

std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            text += ':';
        }
        text += paths[i];
    }
    return text;
}

// Keeps the log line short: five paths are shown in full, six become the first path followed by
// "... +5 more".
std::string summaryOf(const std::vector<std::string>& paths, const std::string& all) {
    if (paths.size() <= kFullSummaryLimit) {
        return all;
    }
    return paths.front() + " ... +" + std::to_string(paths.size() - 1) + " more";
}

} // namespace

LaunchService::LaunchService(QObject* parent)
    : QObject(parent) {}

LaunchService::~LaunchService() {
    if (!m_process) {
        return;
    }
    // Nothing may reach the receivers of a service that is going away.
    m_process->disconnect(this);
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(kShutdownTimeoutMs);
    }
    // Deleting the process here also takes it off this object's list of children, so QObject's
    // destructor does not delete it again.
    delete m_process;
}

std::string LaunchService::substituteVars(const std::string& arg, const LaunchParams& params) {
    const auto& launch = params.launchConfig;
    // One argument may hold several placeholders, and a name missing from this table stays in the
    // text unchanged. An empty asset index falls back to the client version.
    const std::array<std::pair<std::string, std::string>, 8> values{{
        {"${username}", params.username},
        {"${uuid}", params.uuid},
        {"${access_token}", params.accessToken},
        {"${client_version}", params.clientVersion},
        {"${game_dir}", params.gameDir.string()},
        {"${assets_dir}", (params.gameDir / "assets").string()},
        {"${asset_index}", launch.assetIndex.empty() ? params.clientVersion : launch.assetIndex},
        {"${natives_dir}", (params.gameDir / launch.nativesDir).string()},
    }};
    std::string text = arg;
    for (const auto& [placeholder, value] : values) {
        replaceAll(text, placeholder, value);
    }
    return text;
}

std::string LaunchService::buildClasspath(const models::LaunchConfig& launch,
                                          const fs::path& gameDir) {
    std::vector<std::string> paths;
    for (const auto& entry : launch.classpath) {
        if (const auto starsAt = entry.find("**"); starsAt != std::string::npos) {
            addPatternEntry(entry, starsAt, gameDir, paths);
        } else if (entry.find('*') == std::string::npos) {
            addPlainEntry(entry, gameDir, paths);
        }
    }
    const std::string classpath = joined(paths);
    spdlog::debug("Classpath ({} entries): {}", paths.size(),
                  platform::logEscaped(summaryOf(paths, classpath)));
    return classpath;
}

QStringList LaunchService::buildArguments(const LaunchParams& params) {
    const auto& launch = params.launchConfig;
    const QString nativesDir =
        QString::fromStdString((params.gameDir / launch.nativesDir).string());
    QStringList args{QStringLiteral("-Xms%1m").arg(params.minRamMb),
                     QStringLiteral("-Xmx%1m").arg(params.maxRamMb),
                     QStringLiteral("-Djava.library.path=%1").arg(nativesDir),
                     QStringLiteral("-Dorg.lwjgl.librarypath=%1").arg(nativesDir)};
    for (const auto& jvmArg : launch.jvmArgs) {
        std::string arg = substituteVars(jvmArg, params);
        // The last argument added so far is the one before this, so the value following -p has its
        // separators changed from "a.jar;b.jar" to "a.jar:b.jar". The list is never empty here, as
        // four options were added above.
        if (isModulePathOption(args.last())) {
            std::replace(arg.begin(), arg.end(), ';', ':');
        }
        args << QString::fromStdString(arg);
    }
    if (const std::string classpath = buildClasspath(launch, params.gameDir); !classpath.empty()) {
        args << QStringLiteral("-cp") << QString::fromStdString(classpath);
    }
    // Java hands everything after the main class to the game, so JVM options and the classpath
    // must come before this point.
    args << QString::fromStdString(launch.mainClass);
    for (const auto& gameArg : launch.gameArgs) {
        args << QString::fromStdString(substituteVars(gameArg, params));
    }
    return args;
}

bool LaunchService::launch(const LaunchParams& params) {
    if (isRunning()) {
        spdlog::warn("Process already running");
        return false;
    }
    // A finished process object is kept until the next launch, because onProcessFinished still
    // reads from it. On the first launch the pointer is null and the delete does nothing.
    delete m_process;
    m_process = new QProcess(this);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &LaunchService::onReadyReadStdout);
    connect(m_process, &QProcess::readyReadStandardError, this, &LaunchService::onReadyReadStderr);
    connect(m_process, &QProcess::finished, this, &LaunchService::onProcessFinished);
    connect(m_process, &QProcess::errorOccurred, this, &LaunchService::onProcessError);

    const QStringList args = buildArguments(params);
    m_process->setWorkingDirectory(QString::fromStdString(params.gameDir.string()));
    // Setting an environment replaces the inherited one, so the launcher's own variables are
    // copied first and the token is added to them.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QEL_ACCESS_TOKEN"),
                       QString::fromStdString(params.accessToken));
    m_process->setProcessEnvironment(environment);
    // Must come before the arguments are logged and before any output arrives, since maskToken and
    // cutOutsideToken read it. The carried bytes are reset so that the last game's ending does not
    // run into this one's output.
    m_accessToken = params.accessToken;
    m_carried = {};

    spdlog::info("Launching Java: {}", params.javaPath.string());
    spdlog::info("Working dir: {}", params.gameDir.string());
    spdlog::debug("Args: {}",
                  platform::logEscaped(maskToken(args.join(QLatin1Char(' ')).toStdString())));

    m_process->start(QString::fromStdString(params.javaPath.string()), args, QIODevice::ReadWrite);
    if (m_process->waitForStarted(kStartTimeoutMs)) {
        spdlog::info("Minecraft process started (PID: {})", m_process->processId());
        Q_EMIT processStarted();
        return true;
    }
    spdlog::error("Failed to start Java process");
    return false;
}

// Returns without waiting; the end is reported later through onProcessFinished. On Unix a process
// ended by a signal counts as a crash exit, so receivers get the crash text after a kill too.
void LaunchService::kill() {
    if (!isRunning()) {
        return;
    }
    spdlog::info("Killing Minecraft process");
    m_process->kill();
}

// A process that is still starting counts as running, so a second launch is refused during that
// time as well.
bool LaunchService::isRunning() const {
    return m_process && m_process->state() != QProcess::NotRunning;
}

void LaunchService::onReadyReadStdout() {
    relayCompleteLines(QProcess::StandardOutput);
}

void LaunchService::onReadyReadStderr() {
    relayCompleteLines(QProcess::StandardError);
}

void LaunchService::onProcessFinished(int exitCode, QProcess::ExitStatus status) {
    // The rest of both channels is relayed before processFinished is emitted, so receivers have
    // all the output when they learn of the end.
    relayRemainder(QProcess::StandardOutput, m_process->readAllStandardOutput());
    relayRemainder(QProcess::StandardError, m_process->readAllStandardError());
    QString error;
    if (status == QProcess::CrashExit) {
        error = QStringLiteral("Process crashed");
        spdlog::error("Minecraft process crashed");
    } else {
        spdlog::info("Minecraft process exited with code {}", exitCode);
    }
    Q_EMIT processFinished(exitCode, error);
}

void LaunchService::onProcessError(QProcess::ProcessError error) {
    // Indexed by the enum's numeric value, from FailedToStart as 0 to UnknownError as 5, so the
    // order of the names must not change.
    static constexpr std::array<const char*, 6> errorNames{
        "FailedToStart", "Crashed", "Timedout", "ReadError", "WriteError", "UnknownError"};
    spdlog::error("Process error: {}", errorNames[static_cast<std::size_t>(error)]);
}

// An incomplete last line stays in the process buffer until its line feed arrives, it reaches
// the line limit, or the game ends.
void LaunchService::relayCompleteLines(QProcess::ProcessChannel channel) {
    // canReadLine, bytesAvailable and readLine work on the current read channel, so it has to be
    // selected first.
    m_process->setReadChannel(channel);
    QByteArray& carried = m_carried[channel];
    while (m_process->canReadLine() || m_process->bytesAvailable() >= kMaxLineBytes) {
        // Qt's limit counts a terminating byte, so this reads at most kMaxLineBytes.
        QByteArray piece = carried + m_process->readLine(kMaxLineBytes + 1);
        carried.clear();
        // Without a line feed the piece was cut by the size limit, and its end may hold the
        // beginning of a token. That end is carried over and put in front of the next read.
        if (!piece.endsWith('\n')) {
            const qsizetype cut = cutOutsideToken(piece);
            carried = piece.mid(cut);
            piece.truncate(cut);
        }
        relayLine(channel, QString::fromUtf8(maskToken(piece.toStdString())).trimmed());
    }
}

// Where a line cut short may end so that no whole or partial access token lies across the cut:
// what could be the start of one stays for the next piece.
qsizetype LaunchService::cutOutsideToken(const QByteArray& piece) const {
    const auto length = static_cast<qsizetype>(m_accessToken.size());
    if (length == 0) {
        return piece.size();
    }
    // With a token of 5 bytes and a piece of 20, the last 4 bytes may be the start of a token, so
    // the cut begins at 16. A whole token at 13 would reach to 18, which moves the cut back to 13;
    // one at 3 ends before the cut and is masked within the piece.
    qsizetype cut = std::max<qsizetype>(0, piece.size() - (length - 1));
    const QByteArray token = QByteArray::fromStdString(m_accessToken);
    for (qsizetype at = piece.indexOf(token); at >= 0 && at < cut;
         at = piece.indexOf(token, at + length)) {
        if (at + length > cut) {
            cut = at;
        }
    }
    // A token as long as a whole piece cannot be kept out of it; the piece goes on as it is.
    return cut > 0 ? cut : piece.size();
}

// The whole rest is at hand here, so each line is masked before it is cut into pieces.
void LaunchService::relayRemainder(QProcess::ProcessChannel channel, const QByteArray& rest) {
    // Taking the carried bytes also empties them, so they cannot be relayed twice.
    const QByteArray all = std::exchange(m_carried[channel], {}) + rest;
    for (const QByteArray& line : all.split('\n')) {
        const QByteArray masked = QByteArray::fromStdString(maskToken(line.toStdString()));
        // A line of 150000 bytes goes out as 65536, 65536 and 18928. An empty line, such as the
        // one after a final line feed, does not enter the loop.
        for (qsizetype at = 0; at < masked.size(); at += kMaxLineBytes) {
            const QString piece = QString::fromUtf8(masked.mid(at, kMaxLineBytes)).trimmed();
            if (!piece.isEmpty()) {
                relayLine(channel, piece);
            }
        }
    }
}

// Expects a line that is already masked. Escaping applies to the log alone; receivers of
// processOutput get the text unescaped.
void LaunchService::relayLine(QProcess::ProcessChannel channel, const QString& line) {
    const std::string logged = platform::logEscaped(line.toStdString());
    if (channel == QProcess::StandardOutput) {
        spdlog::info("[MC] {}", logged);
    } else {
        spdlog::warn("[MC:err] {}", logged);
    }
    Q_EMIT processOutput(line);
}

std::string LaunchService::maskToken(std::string text) const {
    // Without a token there is nothing to hide, and replaceAll must not be given an empty needle.
    if (!m_accessToken.empty()) {
        replaceAll(text, m_accessToken, kTokenMask);
    }
    return text;
}

} // namespace qel::core
