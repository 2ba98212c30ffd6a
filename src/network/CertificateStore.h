#pragma once

#include <openssl/types.h>
#include <string>

namespace qel::network {

// The certificate authorities that every TLS transfer trusts, read once per process at the first
// TLS connection and then handed, read-only, to each new TLS context, so that no transfer decodes
// the bundle again. By default these are the bundle and folder libcurl is built to use;
// SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the bundle and the folder as they do for
// OpenSSL's own programs. Only the store is shared: connections and TLS sessions stay per
// transfer.
class CertificateStore {
public:
    // The process's store, read at the first call and kept until the process ends.
    static const CertificateStore& shared();

    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // Makes the new TLS context trust this store; false when the store could not be read.
    bool trustIn(SSL_CTX* context) const;
    // Why the store could not be read; empty when it was.
    const std::string& failure() const { return m_failure; }

private:
    CertificateStore();

    X509_STORE* m_store = nullptr;
    std::string m_failure;
};

} // namespace qel::network
