#pragma once

#include "support/TempDir.h"
#include "support/TestCertificate.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace qel::test {

// A certificate authority made for the run that is the only one the test program trusts.
// Registered as a global test environment, it points SSL_CERT_FILE at a bundle holding just
// this authority and SSL_CERT_DIR at an empty folder before the first test runs, which is
// before the process reads its certificate store, once and for good.
class TrustedTestAuthority : public ::testing::Environment {
public:
    // Registers the environment; call once at a test program's file scope.
    static TrustedTestAuthority* install();
    // The installed environment, set up.
    static const TrustedTestAuthority& instance();

    void SetUp() override;

    const TestCertificate& authority() const { return *m_authority; }
    const std::filesystem::path& bundle() const { return m_bundle; }

private:
    std::unique_ptr<TempDir> m_dir;
    std::optional<TestCertificate> m_authority;
    std::filesystem::path m_bundle;
};

} // namespace qel::test
