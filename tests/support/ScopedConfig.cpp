/*
 * Copies the configuration singleton on construction and assigns the copy back on destruction.
 */
#include "support/ScopedConfig.h"

namespace qel::test {

ScopedConfig::ScopedConfig()
    : m_saved(config::Config::instance()) {}

ScopedConfig::~ScopedConfig() {
    config::Config::instance() = m_saved;
}

} // namespace qel::test
