// A pack install over real TLS, through the installer as the launcher runs it. This program
// trusts one authority made for the run (SSL_CERT_FILE set before the first test).
#include "core/PackInstaller.h"
#include "platform/Paths.h"
#include "support/PackHost.h"
#include "support/TempDir.h"
#include "support/TestCertificate.h"
#include "support/TrustedTestAuthority.h"

#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

using namespace qel;
using test::TrustedTestAuthority;
namespace fs = std::filesystem;

namespace {

// The call matters for its effect during static initialisation, ahead of any test body. Nothing
// reads the pointer, hence maybe_unused.
[[maybe_unused]] const auto* const kTrusted = TrustedTestAuthority::install();

} // namespace

TEST(PackInstallerHttps, InstallsAPackServedOverTls) {
    test::TempDataDir data;
    test::PackHost host(TrustedTestAuthority::instance().authority().issue("IP:127.0.0.1"));
    test::PackHost::Files files;
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 512 bytes at i = 0 to 4295 at i = 39. The letters repeat after 26 files
        // but the lengths never do, so two files swapped on the way would show.
        files["mods/mod" + std::to_string(i) + ".jar"] =
            std::string(512 + 97 * i, static_cast<char>('A' + i % 26));
    }
    files["config/options.txt"] = "fov=90\n";
    host.publish("secure", files, nlohmann::json::object(), 17);
    host.requireToken([](const std::string& token) { return token == "player-token"; });
    // Over plain http the rest would pass as well and prove nothing about TLS.
    ASSERT_TRUE(host.manifestUrl("secure").starts_with("https://"));

    core::PackInstaller installer;
    QSignalSpy completed(&installer, &core::PackInstaller::installCompleted);
    QSignalSpy failed(&installer, &core::PackInstaller::installFailed);
    models::ServerInfo server;
    server.id = "secure";
    server.packManifestUrl = host.manifestUrl("secure");

    ASSERT_TRUE(installer.install(server, "player-token"));

    // Either signal ends the wait, so a failed install shows up at once, with its reason from the
    // signal's second argument, instead of after 30 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !completed.isEmpty() || !failed.isEmpty(); }, 30000));
    ASSERT_TRUE(failed.isEmpty()) << failed.front()[1].toString().toStdString();
    EXPECT_EQ(completed.size(), 1);
    for (const auto& [path, content] : files) {
        EXPECT_EQ(test::readFile(platform::Paths::instanceDir("secure") / path), content) << path;
    }
    // The local manifest belongs to a finished install as much as the files do.
    EXPECT_TRUE(fs::exists(platform::Paths::instanceManifestPath("secure")));
}
