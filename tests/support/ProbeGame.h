#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

// A tiny Java "game" compiled with the machine's JDK. It prints every JVM option as
// "jvm <option>", then "classpath <class path>", "cwd <working directory>" and
// "player <-Dprobe.player value>", every argument as "arg <value>" (the value after
// "--accessToken" and the QEL_ACCESS_TOKEN variable only as SHA-256 digests, so that the token
// cannot reach the log), then exits with 0. Started with -Dprobe.release=<file> it keeps running
// until that file exists (30 seconds at most); with -Dprobe.kill=<signal> it sends itself that
// signal instead, as a game that crashes.
class ProbeGame {
public:
    ProbeGame() = delete;

    // The bin folder of the JDK that builds the probe; empty when there is none.
    static std::filesystem::path jdkBin();
    // The probe's jar, built once per test program; empty when it cannot be built.
    static const std::string& jar();
    // The major version of the JDK's own java, which runs the probe.
    static int javaVersion();
};

} // namespace qel::test
