/*
 * Makes an authority for the test program and points OpenSSL's default trust locations at it
 * through the environment. install() registers the object, the test framework calls SetUp() before
 * the first test, and instance() hands it out after that.
 */
#include "support/TrustedTestAuthority.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qel::test {
namespace {

TrustedTestAuthority* installed = nullptr;

} // namespace

TrustedTestAuthority* TrustedTestAuthority::install() {
    installed = new TrustedTestAuthority;
    ::testing::AddGlobalTestEnvironment(installed); // owned by the test framework from here
    return installed;
}

const TrustedTestAuthority& TrustedTestAuthority::instance() {
    // The authority exists only after SetUp(), so a call between install() and the first test
    // throws too.
    if (!installed || !installed->m_authority) {
        throw std::logic_error("TrustedTestAuthority is not installed in this test program");
    }
    return *installed;
}

void TrustedTestAuthority::SetUp() {
    m_dir = std::make_unique<TempDir>();
    m_authority = TestCertificate::authority("trusted test authority");
    m_bundle = m_dir->write("trusted.pem", m_authority->pem());
    const std::filesystem::path folder = m_dir->path() / "no-authorities";
    std::filesystem::create_directory(folder);
    setenv("SSL_CERT_FILE", m_bundle.c_str(), 1);
    setenv("SSL_CERT_DIR", folder.c_str(), 1);
}

} // namespace qel::test
