#pragma once

#include "platform/TokenStore.h"

#include <libsecret/secret.h>

namespace qel::platform {

// Entries are secret items of one schema in the default collection, found by their "key".
class LinuxTokenStore : public TokenStore {
public:
    static const SecretSchema kSchema;

    bool store(const std::string& key, const std::string& value) override;
    std::optional<std::string> retrieve(const std::string& key) override;
    bool remove(const std::string& key) override;
};

} // namespace qel::platform
