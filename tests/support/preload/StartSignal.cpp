// Preloaded (LD_PRELOAD) into the launcher's real executable by tests of its start-up: with
// DIDORARURUZ_TEST_START_SIGNAL=<signal number> the launcher is sent that signal while its
// application object is being built, as by a session that ends just as the launcher starts.
// Nothing happens without the variable.

#include <QCoreApplication>
#include <csignal>

namespace {

void signalWhileStarting() {
    const int signal = qEnvironmentVariableIntValue("DIDORARURUZ_TEST_START_SIGNAL");
    if (signal > 0) {
        std::raise(signal);
    }
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(signalWhileStarting)
