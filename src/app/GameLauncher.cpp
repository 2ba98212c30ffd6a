#include "app/GameLauncher.h"

#include "config/Config.h"
#include "core/LaunchParams.h"
#include "core/ManifestManager.h"
#include "platform/Paths.h"
#include "ui/DownloadScreen.h"

#include <QString>
#include <algorithm>
#include <filesystem>
#include <optional>

namespace qel::app {

namespace {

constexpr int kSmallHeapLimitMb = 1025;
constexpr int kSmallHeapMinimumMb = 512;

// The JVM refuses an initial heap above its maximum, so the minimum never exceeds it.
int minimumHeapFor(int maxRamMb) {
    const int minimum = maxRamMb <= kSmallHeapLimitMb ? kSmallHeapMinimumMb : maxRamMb / 2;
    return std::min(minimum, maxRamMb);
}

} // namespace

GameLauncher::GameLauncher(core::AuthClient& auth, core::JavaManager& javaManager,
                           core::LaunchService& launchService)
    : m_auth(auth)
    , m_javaManager(javaManager)
    , m_launchService(launchService) {}

bool GameLauncher::launch(const models::ServerInfo& server, ui::DownloadScreen& screen) {
    // A manager of its own, gone right after the read. It also refuses an invalid instance id,
    // so the instance getter below cannot raise.
    const std::optional<models::PackManifest> manifest =
        core::ManifestManager().loadLocalManifest(server.id);
    if (!manifest) {
        screen.setFinished(false, QStringLiteral("Не удалось загрузить манифест после установки"));
        return false;
    }
    screen.setStatus(QStringLiteral("Проверка Java..."));
    const std::filesystem::path javaPath = m_javaManager.ensureJava(manifest->javaVersion);
    if (javaPath.empty()) {
        screen.setFinished(false, QStringLiteral("Не удалось установить Java ") +
                                      QString::number(manifest->javaVersion));
        return false;
    }
    const models::UserProfile& profile = m_auth.profile();
    core::LaunchParams params;
    params.javaPath = javaPath;
    params.gameDir = platform::Paths::instanceDir(server.id);
    params.launchConfig = manifest->launch;
    params.uuid = profile.uuid;
    params.username = profile.username;
    params.displayName = profile.displayName;
    params.accessToken = m_auth.accessToken();
    params.clientVersion = server.clientVersion;
    params.maxRamMb = config::Config::instance().ramForServer(server.id, server.recommendedRamMb);
    params.minRamMb = minimumHeapFor(params.maxRamMb);
    screen.showSpinner(QStringLiteral("Запуск Minecraft..."));
    if (!m_launchService.launch(params)) {
        screen.setFinished(false, QStringLiteral("Не удалось запустить Minecraft"));
        return false;
    }
    return true;
}

} // namespace qel::app
