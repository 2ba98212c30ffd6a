/*
 * Picks the token storage, here the libsecret one, and hands its ownership to the caller.
 */
#include "platform/TokenStore.h"

#include "platform/LinuxTokenStore.h"

#include <spdlog/spdlog.h>

namespace qel::platform {

std::unique_ptr<TokenStore> TokenStore::create() {
    spdlog::info("Using libsecret (GNOME Keyring / KWallet) for token storage");
    return std::make_unique<LinuxTokenStore>();
}

} // namespace qel::platform
