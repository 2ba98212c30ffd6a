// The trusted certificates are read once per process, so each case runs its transfers in a
// forked child that has not read them yet: this process itself makes no TLS transfer.
#include "network/CertificateStore.h"

#include "network/HttpClient.h"
#include "support/ForkedChild.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestCertificate.h"
#include "support/TestHttpServer.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>
#include <string>

using namespace qel;
using network::HttpClient;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::TestCertificate;
namespace fs = std::filesystem;

namespace {

// A child's failed check: says what went wrong and answers its exit code.
int failure(int code, const std::string& what) {
    std::fprintf(stderr, "child check %d failed: %s\n", code, what.c_str());
    return code;
}

int errorLineCount(const LogCapture& log) {
    int count = 0;
    for (const auto& line : log.lines()) {
        count += line.level >= spdlog::level::err ? 1 : 0;
    }
    return count;
}

// A folder of trusted certificates as OpenSSL looks them up: named by the subject's hash.
void addToFolder(const TempDir& folder, const TestCertificate& authority) {
    const unsigned long hash = X509_subject_name_hash(authority.certificate());
    folder.write(fmt::format("{:08x}.0", hash), authority.pem());
}

} // namespace

// A bundle that cannot be read fails every TLS transfer, each with its one error line that
// names the bundle; nothing is written, and plain HTTP goes on working.
TEST(CertificateStore, AnUnreadableBundleFailsEveryTlsTransfer) {
    const TempDir dir;
    const fs::path empty = dir.write("empty.pem", "");
    const fs::path folder = dir.path() / "folder.pem";
    fs::create_directory(folder);
    const fs::path noAuthorities = dir.path() / "no-authorities";
    fs::create_directory(noAuthorities);
    const struct {
        fs::path bundle;
        std::string reason;
    } cases[] = {
        {dir.path() / "missing.pem", "No such file or directory"},
        {empty, "no certificate or crl found"},
        {folder, "no certificate or crl found"},
    };
    test::TestHttpsServer secure;
    secure.reply("GET", "/servers", 200, "[]");
    secure.reply("GET", "/file", 200, "payload", "application/octet-stream");
    test::TestHttpServer plain;
    plain.reply("GET", "/servers", 200, "[]");

    for (const auto& unreadable : cases) {
        SCOPED_TRACE(unreadable.bundle.string());
        const ScopedEnv bundle("SSL_CERT_FILE", unreadable.bundle.string());
        const ScopedEnv authorities("SSL_CERT_DIR", noAuthorities.string());
        const std::string expected = "Cannot read the trusted certificates in " +
                                     unreadable.bundle.string() + ": " + unreadable.reason;
        const std::string dest = (dir.path() / "file").string();

        const int exitCode = test::runInChild([&] {
            for (int attempt = 1; attempt <= 2; ++attempt) {
                LogCapture log;
                const auto response = HttpClient().get(secure.url("/servers"));
                if (response.statusCode != 0 || response.error != expected) {
                    return failure(2, "request " + std::to_string(attempt) + ": " + response.error);
                }
                if (errorLineCount(log) != 1 ||
                    !log.has(spdlog::level::err,
                             "GET " + secure.url("/servers") + " failed: " + expected)) {
                    return failure(3, "request " + std::to_string(attempt) + "'s error line");
                }
            }
            LogCapture log;
            const auto download = HttpClient().downloadFile(secure.url("/file"), dest);
            if (download.error != expected || fs::exists(dest)) {
                return failure(4, "download: " + download.error);
            }
            if (errorLineCount(log) != 1 ||
                !log.has(spdlog::level::err,
                         "Download " + secure.url("/file") + " failed: " + expected)) {
                return failure(5, "download's error line");
            }
            const auto overHttp = HttpClient().get(plain.url("/servers"));
            return overHttp.succeeded() ? 0 : failure(6, "plain HTTP: " + overHttp.error);
        });

        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(secure.requestCount(), 0u);
    }
}

// SSL_CERT_DIR names a folder that replaces the default one; the bundle that SSL_CERT_FILE
// names counts beside it, as in OpenSSL's own programs.
TEST(CertificateStore, TheNamedFolderAndBundleAreBothTrusted) {
    const TempDir dir;
    const TestCertificate inBundle = TestCertificate::authority("bundle authority");
    const TestCertificate inFolder = TestCertificate::authority("folder authority");
    const TempDir folder;
    addToFolder(folder, inFolder);
    const ScopedEnv bundle("SSL_CERT_FILE", dir.write("bundle.pem", inBundle.pem()).string());
    const ScopedEnv authorities("SSL_CERT_DIR", folder.path().string());
    test::TestHttpsServer byBundle(inBundle.issue("IP:127.0.0.1"));
    test::TestHttpsServer byFolder(inFolder.issue("IP:127.0.0.1"));
    test::TestHttpsServer byNeither(TestCertificate::authority("other").issue("IP:127.0.0.1"));
    for (auto* server : {&byBundle, &byFolder, &byNeither}) {
        server->reply("GET", "/ping", 200, "{}");
    }

    const int exitCode = test::runInChild([&] {
        const auto fromFolder = HttpClient().get(byFolder.url("/ping"));
        if (!fromFolder.succeeded()) {
            return failure(2, "folder's authority: " + fromFolder.error);
        }
        const auto fromBundle = HttpClient().get(byBundle.url("/ping"));
        if (!fromBundle.succeeded()) {
            return failure(3, "bundle's authority: " + fromBundle.error);
        }
        const auto fromNeither = HttpClient().get(byNeither.url("/ping"));
        return fromNeither.error.find("unable to get local issuer certificate") != std::string::npos
                   ? 0
                   : failure(4, "unknown authority: " + fromNeither.error);
    });

    EXPECT_EQ(exitCode, 0);
}
