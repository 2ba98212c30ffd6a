#pragma once

#include "network/BufferPool.h"
#include "platform/Sha256.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qel::network {

// SHA-256 of a stream that passes by in pieces. Once the stream outgrows a small file, the
// hashing moves to a helper thread so that it overlaps the transfer instead of adding to it.
class StreamHasher {
public:
    StreamHasher();
    ~StreamHasher();
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;

    void update(const char* data, std::size_t size);
    // The digest of everything fed; empty when hashing failed. Call once.
    std::string finish();

private:
    bool startHelper();
    void handOver();
    void hashHandedOver();
    void stopHelper();

    platform::Sha256 m_digest; // the helper's alone while it runs
    std::size_t m_inlineBytes = 0;
    bool m_helperFailed = false;
    BufferPool::Block m_filling;
    std::size_t m_filled = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<BufferPool::Block, std::size_t>> m_handedOver;
    bool m_closed = false;
    std::thread m_helper;
};

} // namespace qel::network
