#pragma once

#include <QObject>

class QSocketNotifier;

namespace qel::app {

// Turns SIGTERM, SIGINT and SIGHUP (a session logging out, Ctrl+C in a terminal) into a normal
// end of the run with exit code 0, so that start-up's shutdown runs and the log is complete.
//
// install() puts the handlers in place, first thing in main; they stay until the process exits.
// The handler only notes the signal and writes a byte to a pipe, and makes every later
// termination signal ignored, so that a storm of them cannot cut the shutdown short. An object
// of this class, built once the application object exists, ends the event loop on that byte,
// also on one written before it was built. A signal ignored when the launcher started (nohup)
// stays ignored.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    static void install();
    // Whether a termination signal has been taken since install().
    static bool received();

    explicit TerminationSignals(QObject* parent = nullptr);

private:
    void onSignalled();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace qel::app
