#pragma once

#include "core/AuthClient.h"
#include "core/JavaManager.h"
#include "core/LaunchService.h"
#include "models/ServerInfo.h"

#include <string>

namespace qel::ui {
class DownloadScreen;
}

namespace qel::app {

// Starts the game of a server whose pack has just been installed: reads the instance's local
// manifest, makes sure of its Java runtime, fills the launch parameters and starts the game,
// showing each step and any failure on the download screen. The launch service reports the
// game's start and end to the controller.
//
// The screen stays the controller's: it hands it in for this one call, which is the part of
// the controller's play road after the install, moved out to keep the controller short.
class GameLauncher {
public:
    GameLauncher(core::AuthClient& auth, core::JavaManager& javaManager,
                 core::LaunchService& launchService);

    // True when the game has started.
    bool launch(const models::ServerInfo& server, ui::DownloadScreen& screen);

private:
    core::AuthClient& m_auth;
    core::JavaManager& m_javaManager;
    core::LaunchService& m_launchService;
};

} // namespace qel::app
