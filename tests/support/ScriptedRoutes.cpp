/*
 * Registers GET and other handlers on a test server for redirects, unannounced lengths, broken
 * transfers, slow transfers and mislabelled encodings. The handlers hold their own copies of the
 * paths and bodies, because they run on requests long after the registering call has returned. The
 * streamed replies are driven by httplib, which calls a provider repeatedly with the offset
 * reached so far, and the provider answers false to abort.
 */
#include "support/ScriptedRoutes.h"

#include <algorithm>

namespace qel::test {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";

} // namespace

void redirect(TestHttpServer& server, const std::string& from, const std::string& toPath) {
    server.on("GET", from, [toPath](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(toPath);
    });
}

void replyChunked(TestHttpServer& server, const std::string& path,
                  const std::vector<std::string>& chunks) {
    server.on("GET", path, [chunks](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            kOctetStream, [chunks](std::size_t offset, httplib::DataSink& sink) {
                std::size_t start = 0;
                // The offset is the number of bytes sent so far, so it falls on the start of the
                // next chunk. With chunks of 3 and 5 bytes, offset 0 sends the first, 3 the
                // second, and 8 matches none and ends the body.
                for (const auto& chunk : chunks) {
                    if (start == offset) {
                        return sink.write(chunk.data(), chunk.size());
                    }
                    start += chunk.size();
                }
                sink.done();
                return true;
            });
    });
}

void replyCutOff(TestHttpServer& server, const std::string& path, const std::string& body,
                 std::size_t announcedLength) {
    server.on("GET", path, [=](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            announcedLength, kOctetStream,
            [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Returning false drops the connection before the announced length is reached.
                return offset < body.size() &&
                       sink.write(body.data() + offset, body.size() - offset);
            });
    });
}

void replySlowly(TestHttpServer& server, const std::string& path, const std::string& body,
                 std::size_t pieceSize, std::chrono::milliseconds pause) {
    // The server is captured by reference, since the provider has to reach its stall(); the rest
    // is copied.
    server.on("GET", path, [=, &server](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            body.size(), kOctetStream,
            [=, &server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The last piece is cut to what remains: 10 bytes in pieces of 4 go out as 4, 4
                // and 2. A false from stall() ends the transfer.
                const std::size_t piece = std::min(pieceSize, body.size() - offset);
                return sink.write(body.data() + offset, piece) && server.stall(pause);
            });
    });
}

void replyEncoded(TestHttpServer& server, const std::string& method, const std::string& path,
                  const std::string& body, const std::string& encoding, int status) {
    server.on(method, path, [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        // This is a label alone: the body goes out as given and is not compressed here.
        response.set_header("Content-Encoding", encoding);
        response.set_content(body, kOctetStream);
    });
}

} // namespace qel::test
