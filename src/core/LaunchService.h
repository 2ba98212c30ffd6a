#pragma once

#include "core/LaunchParams.h"
#include "models/LaunchConfig.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <array>
#include <filesystem>
#include <string>

namespace qel::core {

// Runs the game as a child process (at most one at a time), relays its output to the log and
// reports its start and end.
class LaunchService : public QObject {
    Q_OBJECT

public:
    explicit LaunchService(QObject* parent = nullptr);
    ~LaunchService() override;

    bool launch(const LaunchParams& params);
    void kill();
    bool isRunning() const;

    static std::string substituteVars(const std::string& arg, const LaunchParams& params);
    static std::string buildClasspath(const models::LaunchConfig& launch,
                                      const std::filesystem::path& gameDir);
    static QStringList buildArguments(const LaunchParams& params);

Q_SIGNALS:
    void processStarted();
    // Kept in the interface, not used yet: nothing in the launcher receives it.
    void processOutput(QString line);
    void processFinished(int exitCode, QString error);

private Q_SLOTS:
    void onReadyReadStdout();
    void onReadyReadStderr();
    void onProcessFinished(int exitCode, QProcess::ExitStatus status);
    void onProcessError(QProcess::ProcessError error);

private:
    void relayCompleteLines(QProcess::ProcessChannel channel);
    void relayRemainder(QProcess::ProcessChannel channel, const QByteArray& rest);
    void relayLine(QProcess::ProcessChannel channel, const QString& line);
    qsizetype cutOutsideToken(const QByteArray& piece) const;
    std::string maskToken(std::string text) const;

    QProcess* m_process = nullptr;
    // The running game's token, kept only to keep it out of the log.
    std::string m_accessToken;
    // Per output stream: the end of a line cut short that may hold the start of the token.
    std::array<QByteArray, 2> m_carried;
};

} // namespace qel::core
