/*
 * Makes throwaway P-256 keys and X.509 certificates with OpenSSL, each pair held by one object
 * that frees both. An authority signs itself, while issue() makes a new pair and signs it with the
 * key of the object it is called on. Both start from withFreshKey(), fill in the common fields,
 * add the extensions and sign last, because the signature covers everything set before it. A step
 * that OpenSSL refuses ends in a std::runtime_error from check().
 */
#include "support/TestCertificate.h"

#include <atomic>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace qel::test {
namespace {

using std::chrono::hours;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

// Negative for a time in the past. The cast drops fractions towards zero, and the clock has moved
// on since the caller read it: an hour ago gives -3600, 24 hours ahead usually 86399.
long secondsFromNow(TestCertificate::Clock::time_point when) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(when - TestCertificate::Clock::now())
            .count());
}

// The context lets OpenSSL work out values from the certificates: "hash" is taken from the
// subject's public key, "keyid" from the issuer's key identifier. So fill() has to run first.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension && X509_add_ext(certificate, extension, -1) == 1, "extension");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// The fields every certificate here has: a fresh serial, the subject's name and public key, the
// validity and the issuer's name (its own for an authority).
void fill(X509* certificate, const std::string& commonName, EVP_PKEY* key, X509* issuer,
          TestCertificate::Clock::time_point notBefore,
          TestCertificate::Clock::time_point notAfter) {
    // Shared by the whole process, so two certificates of one authority do not get the same
    // serial; atomic in case threads make them at once.
    static std::atomic<long> serial{1};
    check(X509_set_version(certificate, X509_VERSION_3) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++) == 1, "serial");
    // Points into the certificate, so the entry added below changes the certificate itself.
    X509_NAME* name = X509_get_subject_name(certificate);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "name");
    // The name is copied, so a self-signed certificate needs its subject complete by now.
    check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer ? issuer : certificate)) ==
              1,
          "issuer");
    check(X509_gmtime_adj(X509_getm_notBefore(certificate), secondsFromNow(notBefore)) &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), secondsFromNow(notAfter)),
          "validity");
    check(X509_set_pubkey(certificate, key) == 1, "public key");
}

} // namespace

void TestCertificate::FreeCertificate::operator()(X509* certificate) const {
    X509_free(certificate);
}

void TestCertificate::FreeKey::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

// The key is not tied to the certificate yet; fill() does that.
TestCertificate TestCertificate::withFreshKey() {
    TestCertificate made;
    made.m_key.reset(EVP_EC_gen("P-256"));
    made.m_certificate.reset(X509_new());
    check(made.m_key && made.m_certificate, "allocation");
    return made;
}

TestCertificate TestCertificate::authority(const std::string& commonName) {
    TestCertificate made = withFreshKey();
    X509* certificate = made.certificate();
    fill(certificate, commonName, made.key(), nullptr, Clock::now() - hours(1),
         Clock::now() + hours(24));
    addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, not 1, on success.
    check(X509_sign(certificate, made.key(), EVP_sha256()) > 0, "signature");
    return made;
}

TestCertificate TestCertificate::issue(const std::string& subjectAltName,
                                       Clock::time_point notBefore,
                                       Clock::time_point notAfter) const {
    TestCertificate made = withFreshKey();
    X509* issued = made.certificate();
    fill(issued, "test server", made.key(), certificate(), notBefore, notAfter);
    addExtension(issued, certificate(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(issued, certificate(), NID_key_usage, "critical,digitalSignature");
    addExtension(issued, certificate(), NID_ext_key_usage, "serverAuth");
    // Found through the identifier that authority() gave its own certificate.
    addExtension(issued, certificate(), NID_authority_key_identifier, "keyid");
    addExtension(issued, certificate(), NID_subject_alt_name, subjectAltName.c_str());
    // Signed with this authority's key; the new key in made only supplies the public half.
    check(X509_sign(issued, key(), EVP_sha256()) > 0, "signature");
    return made;
}

TestCertificate TestCertificate::issue(const std::string& subjectAltName) const {
    return issue(subjectAltName, Clock::now() - hours(1), Clock::now() + hours(24));
}

std::string TestCertificate::pem() const {
    BIO* buffer = BIO_new(BIO_s_mem());
    check(buffer && PEM_write_bio_X509(buffer, certificate()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(buffer, &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(buffer);
    return text;
}

} // namespace qel::test
