#pragma once

#include "support/TestHttpServer.h"

#include <chrono>
#include <string>
#include <vector>

// Routes for the transfer shapes that reply() cannot script. Bodies are sent as
// application/octet-stream, which the server never compresses, so byte counts stay exact.
namespace qel::test {

// Answers with a 302 whose Location is the target path on the same server.
void redirect(TestHttpServer& server, const std::string& from, const std::string& toPath);

// Sends the chunks with chunked transfer encoding, so no length is announced.
void replyChunked(TestHttpServer& server, const std::string& path,
                  const std::vector<std::string>& chunks);

// Announces announcedLength bytes, sends only the body and then closes the connection.
void replyCutOff(TestHttpServer& server, const std::string& path, const std::string& body,
                 std::size_t announcedLength);

// Sends the body with its length announced, piece by piece with a pause after each piece; the
// pauses end early when the server stops.
void replySlowly(TestHttpServer& server, const std::string& path, const std::string& body,
                 std::size_t pieceSize, std::chrono::milliseconds pause);

// Answers the body with the status as it is, labelled with the content encoding given (for
// example "gzip"), as a server does that takes a compressed file for a compressed answer.
void replyEncoded(TestHttpServer& server, const std::string& method, const std::string& path,
                  const std::string& body, const std::string& encoding, int status = 200);

} // namespace qel::test
