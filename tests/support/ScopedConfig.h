#pragma once

#include "config/Config.h"

namespace qel::test {

// Keeps the configuration singleton as it stood when made and puts all of it back when it goes,
// so that one test's settings never reach the next. Declared before the members that change
// the configuration, it outlives them.
class ScopedConfig {
public:
    ScopedConfig();
    ~ScopedConfig();
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

private:
    config::Config m_saved;
};

} // namespace qel::test
