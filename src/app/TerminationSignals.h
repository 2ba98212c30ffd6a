#pragma once

#include <QObject>
#include <array>
#include <csignal>

class QSocketNotifier;

namespace qel::app {

// Turns SIGTERM, SIGINT and SIGHUP (a session logging out, Ctrl+C in a terminal) into a normal
// end of the event loop with exit code 0, so that start-up's shutdown runs and the log is
// complete. The handler only writes a byte to a pipe; the event loop reads it. A signal ignored
// when the launcher started (nohup) stays ignored. One instance at a time; its destruction
// puts the earlier actions back.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void onSignalled();

    static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

    int m_readFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::array<struct sigaction, kSignals.size()> m_previous{};
};

} // namespace qel::app
