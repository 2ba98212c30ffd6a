#pragma once

#include "support/AppHarness.h"
#include "support/ScopedEnv.h"

#include <nlohmann/json.hpp>
#include <string>

namespace qel::test {

// The whole launcher as AppHarness has it, with the probe game as the servers' pack and
// JAVA_HOME at the JDK that built the probe, so that playing runs a real JVM.
class ProbeAppHarness : public AppHarness {
protected:
    static constexpr const char* kJar = "libraries/probe.jar";
    static constexpr int kGameWaitMs = 20000;

    ProbeAppHarness();

    // Publishes the probe's jar as the server's only file, run as its main class from that jar;
    // launch holds the other launch settings. The Java version is the JDK's own unless given.
    void publishProbePack(const std::string& serverId, nlohmann::json launch, int javaVersion = 0);
    // The window is shown again with the server list, as after a game.
    bool listIsBack() const;
    void waitForTheList();

private:
    ScopedEnv m_javaHome;
};

} // namespace qel::test
