#include "network/CertificateStore.h"

#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <system_error>

namespace qel::network {
namespace {

struct Locations {
    std::string bundle;
    std::string folder;
};

std::string variableOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (value && *value) {
        return value;
    }
    return fallback ? fallback : "";
}

// What libcurl would load for each transfer, with the environment's choices in place.
Locations trustedLocations() {
    char* bundle = nullptr;
    char* folder = nullptr;
    CURL* probe = curl_easy_init();
    if (probe) {
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
    }
    Locations locations{variableOr("SSL_CERT_FILE", bundle), variableOr("SSL_CERT_DIR", folder)};
    curl_easy_cleanup(probe);
    return locations;
}

// The first error OpenSSL queued on this thread, which then starts clean.
std::string takeOpenSslReason() {
    const unsigned long code = ERR_peek_error();
    std::string reason = "unknown error";
    if (ERR_SYSTEM_ERROR(code)) {
        reason = std::error_code(ERR_GET_REASON(code), std::generic_category()).message();
    } else if (const char* text = ERR_reason_error_string(code)) {
        reason = text;
    }
    ERR_clear_error();
    return reason;
}

std::string unreadable(const std::string& location) {
    return fmt::format("Cannot read the trusted certificates in {}: {}", location,
                       takeOpenSslReason());
}

} // namespace

const CertificateStore& CertificateStore::shared() {
    // Never destroyed: a transfer that outlives a cancelled batch may still open a connection
    // while the process exits.
    static const CertificateStore* const store = new CertificateStore;
    return *store;
}

CertificateStore::CertificateStore()
    : m_store(X509_STORE_new()) {
    const Locations locations = trustedLocations();
    if (!m_store) {
        m_failure = "Cannot make a certificate store: " + takeOpenSslReason();
        return;
    }
    // A bundle that cannot be read fails every transfer, as it does in libcurl; a folder is
    // only consulted when a certificate is looked up.
    if (!locations.bundle.empty() && !X509_STORE_load_file(m_store, locations.bundle.c_str())) {
        m_failure = unreadable(locations.bundle);
        return;
    }
    if (!locations.folder.empty() && !X509_STORE_load_path(m_store, locations.folder.c_str())) {
        m_failure = unreadable(locations.folder);
        return;
    }
    // The flags libcurl sets on the store of every verifying transfer.
    X509_STORE_set_flags(m_store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
}

bool CertificateStore::trustIn(SSL_CTX* context) const {
    if (!m_failure.empty()) {
        return false;
    }
    // The context takes a reference of its own.
    SSL_CTX_set1_cert_store(context, m_store);
    return true;
}

} // namespace qel::network
