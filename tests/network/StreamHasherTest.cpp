#include "network/StreamHasher.h"

#include "core/FileVerifier.h"
#include "support/RandomBytes.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using qel::core::FileVerifier;
using qel::network::StreamHasher;
using qel::test::randomBytes;

// Small streams are hashed as they come, larger ones partly on a helper thread; either way the
// digest is that of the whole stream in order.
TEST(StreamHasher, GivesTheDigestOfTheWholeStreamWhateverItsShape) {
    const struct {
        const char* name;
        std::size_t total;
        std::size_t piece;
    } cases[] = {
        {"nothing", 0, 1},
        {"one small piece", 1000, 1000},
        {"small pieces of a small stream", 300'000, 16 * 1024},
        {"pieces across the hand-over", 3'000'000, 100'003},
        {"pieces larger than the helper's chunks", 5'000'000, 700'001},
        {"many small pieces of a large stream", 4'000'000, 4096},
        {"one piece of a large stream", 3'000'000, 3'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = randomBytes(c.total);
        StreamHasher hasher;
        for (std::size_t offset = 0; offset < stream.size(); offset += c.piece) {
            hasher.update(stream.data() + offset, std::min(c.piece, stream.size() - offset));
        }
        EXPECT_EQ(hasher.finish(), FileVerifier::sha256Data(stream));
    }
}

// An aborted download drops its hasher without asking for the digest.
TEST(StreamHasher, CanBeDroppedMidStream) {
    const std::string piece = randomBytes(256 * 1024);
    for (int round = 0; round < 3; ++round) {
        StreamHasher hasher;
        for (int i = 0; i < 20; ++i) {
            hasher.update(piece.data(), piece.size());
        }
    }
    SUCCEED();
}

// Streams on several threads at once draw their chunks from one shared pool of blocks; a block
// in use by one stream must never be handed to another.
TEST(StreamHasher, StreamsSideBySideKeepTheirOwnBytes) {
    std::vector<std::string> streams;
    for (std::size_t i = 0; i < 6; ++i) {
        streams.push_back(randomBytes(3'000'000 + i * 77'777));
    }
    std::vector<std::vector<std::string>> digests(streams.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                StreamHasher hasher;
                for (std::size_t offset = 0; offset < streams[i].size(); offset += 16 * 1024) {
                    hasher.update(streams[i].data() + offset,
                                  std::min<std::size_t>(16 * 1024, streams[i].size() - offset));
                }
                digests[i].push_back(hasher.finish());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(digests[i], std::vector<std::string>(3, FileVerifier::sha256Data(streams[i])))
            << i;
    }
}
