#pragma once

#include <chrono>
#include <memory>
#include <openssl/types.h>
#include <string>

namespace qel::test {

// A key and its certificate, made with OpenSSL for one test run: a certificate authority of its
// own, or a server certificate that an authority issues.
class TestCertificate {
public:
    using Clock = std::chrono::system_clock;

    // A self-signed authority, valid from an hour ago for a day.
    static TestCertificate authority(const std::string& commonName);
    // A server certificate for the subjectAltName ("IP:127.0.0.1", "DNS:other.example"),
    // signed by this authority and valid between the two times.
    TestCertificate issue(const std::string& subjectAltName, Clock::time_point notBefore,
                          Clock::time_point notAfter) const;
    // A server certificate valid from an hour ago for a day.
    TestCertificate issue(const std::string& subjectAltName) const;

    X509* certificate() const { return m_certificate.get(); }
    EVP_PKEY* key() const { return m_key.get(); }
    // The certificate in PEM, as a bundle of trusted authorities holds it.
    std::string pem() const;

private:
    struct FreeCertificate {
        void operator()(X509* certificate) const;
    };
    struct FreeKey {
        void operator()(EVP_PKEY* key) const;
    };

    TestCertificate() = default;
    static TestCertificate withFreshKey();

    std::unique_ptr<X509, FreeCertificate> m_certificate;
    std::unique_ptr<EVP_PKEY, FreeKey> m_key;
};

} // namespace qel::test
