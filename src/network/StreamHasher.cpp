/*
 * Hashes a short stream on the calling thread and moves the work to a helper thread once the total
 * would pass 1 MiB. From then on the caller copies bytes into a pooled block, and filled blocks go
 * through a short queue, guarded by one mutex and one condition variable, to the helper, which
 * feeds them to the digest in order. finish() hands over the last partial block and joins the
 * helper before reading the digest, so the two threads never use it at once.
 */
#include "network/StreamHasher.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace qel::network {
namespace {

// Below this a helper thread costs more than the hashing it would take over.
constexpr std::size_t kInlineLimit = 1024 * 1024;
constexpr std::size_t kChunkBytes = BufferPool::kBlockBytes;
// Bounds the memory a stream can hold while the helper falls behind.
constexpr std::size_t kMaxHandedOver = 2;

} // namespace

// The filling block is taken only when the helper starts.
StreamHasher::StreamHasher()
    : m_filling(BufferPool::Block::none()) {}

StreamHasher::~StreamHasher() {
    stopHelper();
}

void StreamHasher::update(const char* data, std::size_t size) {
    if (!m_helper.joinable()) {
        // The piece is counted before it is hashed: after 1,000,000 bytes a piece of 48,576 is
        // still hashed here, as the sum is exactly the limit, and one byte more starts the helper.
        if (m_helperFailed || m_inlineBytes + size <= kInlineLimit || !startHelper()) {
            m_digest.update(data, size);
            m_inlineBytes += size;
            return;
        }
    }
    while (size > 0) {
        const std::size_t taken = std::min(size, kChunkBytes - m_filled);
        std::memcpy(m_filling.data() + m_filled, data, taken);
        m_filled += taken;
        data += taken;
        size -= taken;
        if (m_filled == kChunkBytes) {
            handOver();
        }
    }
}

std::string StreamHasher::finish() {
    if (m_helper.joinable()) {
        if (m_filled > 0) {
            handOver();
        }
        stopHelper();
    }
    return m_digest.finish();
}

bool StreamHasher::startHelper() {
    try {
        m_helper = std::thread([this] { hashHandedOver(); });
    } catch (const std::system_error&) {
        m_helperFailed = true;
        return false;
    }
    m_filling = BufferPool::Block();
    return true;
}

void StreamHasher::handOver() {
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_handedOver.size() < kMaxHandedOver; });
        m_handedOver.emplace_back(std::move(m_filling), m_filled);
    }
    m_changed.notify_all();
    m_filling = BufferPool::Block();
    m_filled = 0;
}

void StreamHasher::hashHandedOver() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [this] { return m_closed || !m_handedOver.empty(); });
        // Closing ends the loop only once the queue is empty, so blocks queued before it are still
        // hashed.
        if (m_handedOver.empty()) {
            return;
        }
        auto [chunk, size] = std::move(m_handedOver.front());
        m_handedOver.pop_front();
        lock.unlock();
        m_changed.notify_all();
        m_digest.update(chunk.data(), size);
        chunk = BufferPool::Block::none();
        lock.lock();
    }
}

void StreamHasher::stopHelper() {
    if (!m_helper.joinable()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
    m_helper.join();
}

} // namespace qel::network
