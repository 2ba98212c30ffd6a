#pragma once

#include "network/HttpHeaders.h"
#include "network/HttpResponse.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qel::network {

// Synchronous HTTP over libcurl. Every call uses a fresh transfer handle, so no connection,
// cookie or TLS session survives a call; all that calls share is the read-only store of trusted
// certificates (CertificateStore).
class HttpClient {
public:
    // Only tests pass extra headers yet; the launcher's own requests need none.
    using ExtraHeaders = std::map<std::string, std::string>;
    using ProgressCallback = std::function<void(int64_t downloaded, int64_t total)>;
    using DataCallback = std::function<void(const char* data, std::size_t size)>;

    // Far above any answer of the service: a longer one ends the transfer as a failure.
    static constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;

    HttpClient();

    void setBearerToken(const std::string& token) { m_bearerToken = token; }
    void clearBearerToken() { m_bearerToken.clear(); }
    void setRequestTimeout(int seconds) { m_requestTimeoutSec = seconds; }

    HttpHeaders buildHeaders(const ExtraHeaders& extra) const;

    HttpResponse get(const std::string& url, const ExtraHeaders& extra = {});
    HttpResponse post(const std::string& url, const std::string& body,
                      const ExtraHeaders& extra = {});
    // Streams the body into destPath, byte for byte as sent (no content encoding is asked for
    // or undone). A set abort flag ends the transfer at the next progress report and leaves the
    // partial file to the caller; it exists for cancelling a batch and stays clear during
    // normal transfers. onWritten sees each piece of the body once it has been written to the
    // file, so that a caller can check the bytes without reading them back. A body longer than
    // maxBytes, when given, ends the transfer as a failure.
    HttpResponse downloadFile(const std::string& url, const std::string& destPath,
                              const ProgressCallback& onProgress = {},
                              const std::atomic<bool>* abort = nullptr,
                              const DataCallback& onWritten = {},
                              std::optional<int64_t> maxBytes = std::nullopt);

private:
    std::string m_bearerToken;
    int m_requestTimeoutSec = 15;
    int m_downloadTimeoutSec = 300;
};

} // namespace qel::network
