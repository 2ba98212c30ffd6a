#pragma once

#include <string>

namespace qel::core {

// The service's answer to whether the player may enter a server.
struct AccessCheckResult {
    bool allowed = false;
    std::string reason; // shown on refusal; empty when allowed or nobody is signed in
};

} // namespace qel::core
