#include "network/HttpClient.h"

#include "Version.h"
#include "core/LogEscape.h"
#include "network/BufferPool.h"
#include "network/CertificateStore.h"

#include <cerrno>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/spdlog.h>
#include <system_error>
#include <unistd.h>

namespace qel::network {
namespace {

constexpr const char* kUserAgent = kNameAndVersion;
constexpr long kMaxRedirects = 50;
// Large enough that a fast stream is not cut into 16 KiB pieces, each a progress report, nor
// written to the file in pieces that small.
constexpr std::size_t kDownloadBufferBytes = BufferPool::kBlockBytes;

// libcurl gets this as a raw pointer, so it and what it points to must live until perform()
// returns. Either pointer may be null.
struct ProgressContext {
    const HttpClient::ProgressCallback* onProgress = nullptr;
    const std::atomic<bool>* abort = nullptr;
};

// Counts a body's bytes against a bound; past it the write callback refuses the piece, which
// ends the transfer.
struct BodyBound {
    std::optional<int64_t> maxBytes;
    int64_t received = 0;
    bool exceeded = false;

    bool admits(size_t bytes) {
        received += static_cast<int64_t>(bytes);
        exceeded = exceeded || (maxBytes && received > *maxBytes);
        return !exceeded;
    }

    std::string failure() const { return fmt::format("Answer larger than {} bytes", *maxBytes); }
};

struct AnswerBody {
    std::string text;
    BodyBound bound;
};

size_t appendToString(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<AnswerBody*>(target);
    if (!body->bound.admits(size * count)) {
        return 0;
    }
    body->text.append(data, size * count);
    return size * count;
}

struct OutputFile {
    std::FILE* file = nullptr;
    const HttpClient::DataCallback* onWritten = nullptr;
    BodyBound bound;
    int writeError = 0; // errno of the first failed write
};

size_t writeToFile(char* data, size_t size, size_t count, void* target) {
    auto* output = static_cast<OutputFile*>(target);
    if (!output->bound.admits(size * count)) {
        return 0;
    }
    const size_t written = std::fwrite(data, 1, size * count, output->file);
    if (written < size * count && output->writeError == 0) {
        output->writeError = errno;
    }
    if (*output->onWritten) {
        (*output->onWritten)(data, written);
    }
    return written;
}

int reportProgress(void* context, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t,
                   curl_off_t) {
    const auto* progress = static_cast<const ProgressContext*>(context);
    // A non-zero return makes curl_easy_perform fail as aborted by callback. The flag is read
    // first so that an aborted transfer reports no further progress. libcurl also calls this about
    // once a second while no data moves, so a stalled transfer can be aborted too.
    if (progress->abort && progress->abort->load()) {
        return 1;
    }
    if (progress->onProgress && *progress->onProgress) {
        (*progress->onProgress)(downloaded, downloadTotal);
    }
    return 0;
}

// Each new TLS context trusts the process's one certificate store, instead of libcurl decoding
// the whole bundle again for it.
CURLcode trustSharedStore(CURL*, void* sslContext, void* storeFailure) {
    const CertificateStore& store = CertificateStore::shared();
    if (store.trustIn(static_cast<SSL_CTX*>(sslContext))) {
        return CURLE_OK;
    }
    *static_cast<std::string*>(storeFailure) = store.failure();
    return CURLE_SSL_CACERT_BADFILE;
}

// One libcurl easy handle with the options every launcher transfer carries.
class Transfer {
public:
    Transfer(const std::string& url, const HttpHeaders& headers, long totalTimeoutMs,
             long connectTimeoutMs)
        : m_handle(curl_easy_init()) {
        for (const auto& [name, value] : headers) {
            m_headers = curl_slist_append(m_headers, (name + ": " + value).c_str());
        }
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
        curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
        curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl reads no certificates for the server itself: the shared store is what the
        // TLS context trusts.
        curl_easy_setopt(m_handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(m_handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_FUNCTION, trustSharedStore);
        curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_DATA, &m_storeFailure);
        curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(m_handle, CURLOPT_MAXREDIRS, kMaxRedirects);
        // A redirected POST keeps its method and body.
        curl_easy_setopt(m_handle, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
        // Cookies live in this handle only: a redirect's cookies reach its target, and nothing
        // is read from or written to a file.
        curl_easy_setopt(m_handle, CURLOPT_COOKIEFILE, "");
        // Worker threads must not receive signals from the resolver's time-outs.
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_errorBuffer);
    }

    ~Transfer() {
        // libcurl does not copy the header list, so the list is freed only after the handle that
        // refers to it.
        curl_easy_cleanup(m_handle);
        curl_slist_free_all(m_headers);
    }

    // The handle keeps the address of m_errorBuffer, and a copy would free the same handle and
    // list twice.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() { return m_handle; }

    // A service answer may come compressed in any encoding libcurl knows; its bound counts
    // the bytes once decoded.
    void writeBodyInto(AnswerBody& body) {
        curl_easy_setopt(m_handle, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, appendToString);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &body);
        limitTo(body.bound);
    }

    // A file is stored as sent: a .tar.gz labelled "Content-Encoding: gzip" stays one.
    void writeFileInto(OutputFile& output) {
        curl_easy_setopt(m_handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &output);
        limitTo(output.bound);
    }

    // Fills statusCode, and error when the transfer itself failed or passed the bound.
    HttpResponse perform(const BodyBound& bound) {
        HttpResponse response;
        const CURLcode code = curl_easy_perform(m_handle);
        long status = 0;
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
        response.statusCode = static_cast<int32_t>(status);
        if (bound.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
            response.error = bound.failure();
        } else if (!m_storeFailure.empty()) {
            response.error = m_storeFailure;
        } else if (code != CURLE_OK) {
            response.error = m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(code);
        }
        return response;
    }

private:
    // An announced length past the bound ends the transfer before any of the body arrives.
    void limitTo(const BodyBound& bound) {
        if (bound.maxBytes) {
            curl_easy_setopt(m_handle, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(*bound.maxBytes));
        }
    }

    CURL* m_handle;
    curl_slist* m_headers = nullptr;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    // Set when the certificate store could not be read, which ends a TLS transfer.
    std::string m_storeFailure;
};

HttpResponse performWithBody(Transfer& transfer) {
    AnswerBody body{{}, {static_cast<int64_t>(HttpClient::kMaxAnswerBytes)}};
    transfer.writeBodyInto(body);
    HttpResponse response = transfer.perform(body.bound);
    if (!body.bound.exceeded) {
        response.body = std::move(body.text);
    }
    return response;
}

bool isOutOfSpace(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// Ignores the outcome, so a failed removal cannot replace the transfer error being reported.
void removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Like fopen's "wb", but a link at the destination is not written through: the file it names
// may lie outside the folder the caller writes into.
std::FILE* openForWriting(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

} // namespace

HttpClient::HttpClient() {
    // Download workers build their clients on their own threads, so first constructions can
    // coincide. call_once lets one of them run the global set-up while the others wait for it.
    static std::once_flag curlInitialised;
    std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpHeaders HttpClient::buildHeaders(const ExtraHeaders& extra) const {
    HttpHeaders headers;
    headers["User-Agent"] = kUserAgent;
    headers["Accept"] = "application/json";
    if (!m_bearerToken.empty()) {
        headers["Authorization"] = "Bearer " + m_bearerToken;
    }
    // The extras come in ascending name order, so of two that differ in case the later wins.
    for (const auto& [name, value] : extra) {
        // emplace leaves an existing entry alone, so the default must be erased first for the
        // extra's name and value to take its place.
        headers.erase(name);
        headers.emplace(name, value);
    }
    return headers;
}

HttpResponse HttpClient::get(const std::string& url, const ExtraHeaders& extra) {
    spdlog::debug("GET {}", core::logEscaped(url));
    const long timeoutMs = m_requestTimeoutSec * 1000L;
    Transfer transfer(url, buildHeaders(extra), timeoutMs, timeoutMs);
    HttpResponse response = performWithBody(transfer);
    if (!response.error.empty()) {
        spdlog::error("GET {} failed: {}", core::logEscaped(url), core::logEscaped(response.error));
    }
    return response;
}

HttpResponse HttpClient::post(const std::string& url, const std::string& body,
                              const ExtraHeaders& extra) {
    spdlog::debug("POST {} ({}B body)", core::logEscaped(url), body.size());
    HttpHeaders headers = buildHeaders(extra);
    headers.erase("Content-Type");
    headers.emplace("Content-Type", "application/json");
    const long timeoutMs = m_requestTimeoutSec * 1000L;
    Transfer transfer(url, headers, timeoutMs, timeoutMs);
    curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(transfer.handle(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    HttpResponse response = performWithBody(transfer);
    if (!response.error.empty()) {
        spdlog::error("POST {} failed: {}", core::logEscaped(url),
                      core::logEscaped(response.error));
    }
    return response;
}

HttpResponse HttpClient::downloadFile(const std::string& url, const std::string& destPath,
                                      const ProgressCallback& onProgress,
                                      const std::atomic<bool>* abort, const DataCallback& onWritten,
                                      std::optional<int64_t> maxBytes) {
    spdlog::info("Downloading {} -> {}", core::logEscaped(url), core::logEscaped(destPath));
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(destPath).parent_path(), ignored);
    std::FILE* file = openForWriting(destPath);
    if (!file) {
        return {0, {}, "Failed to open output file: " + destPath, isOutOfSpace(errno)};
    }
    BufferPool::Block fileBuffer;
    std::setvbuf(file, fileBuffer.data(), _IOFBF, kDownloadBufferBytes);

    Transfer transfer(url, buildHeaders({}), m_downloadTimeoutSec * 1000L,
                      m_requestTimeoutSec * 1000L);
    OutputFile output{file, &onWritten, {maxBytes}};
    transfer.writeFileInto(output);
    curl_easy_setopt(transfer.handle(), CURLOPT_BUFFERSIZE,
                     static_cast<long>(kDownloadBufferBytes));
    ProgressContext progress{&onProgress, abort};
    if (onProgress || abort) {
        curl_easy_setopt(transfer.handle(), CURLOPT_XFERINFOFUNCTION, reportProgress);
        curl_easy_setopt(transfer.handle(), CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(transfer.handle(), CURLOPT_NOPROGRESS, 0L);
    }
    HttpResponse response = transfer.perform(output.bound);
    const bool flushed = std::fflush(file) == 0;
    if (!flushed && output.writeError == 0) {
        output.writeError = errno;
    }
    const bool written = flushed && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    if (!closed && output.writeError == 0) {
        output.writeError = errno;
    }

    // A file that could not be written completely is never reported as a success. This also
    // names the cause when the failed write is what ended the transfer.
    if (!written || !closed) {
        response.error = "Failed to write output file: " + destPath;
        response.outOfSpace = isOutOfSpace(output.writeError);
    }
    if (response.error.empty()) {
        return response;
    }
    // An aborted transfer belongs to a cancelled batch whose path a later batch may already be
    // writing; its caller clears it.
    if (abort && abort->load()) {
        spdlog::debug("Download {} cancelled", core::logEscaped(url));
        return response;
    }
    spdlog::error("Download {} failed: {}", core::logEscaped(url),
                  core::logEscaped(response.error));
    removeQuietly(destPath);
    return response;
}

} // namespace qel::network
