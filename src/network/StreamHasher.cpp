#include "network/StreamHasher.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qel::network {
namespace {

// Below this a helper thread costs more than the hashing it would take over.
constexpr std::size_t kInlineLimit = 1024 * 1024;
constexpr std::size_t kChunkBytes = 256 * 1024;
// Bounds the memory a stream can hold while the helper falls behind.
constexpr std::size_t kMaxHandedOver = 4;

} // namespace

StreamHasher::~StreamHasher() {
    stopHelper();
}

void StreamHasher::update(const char* data, std::size_t size) {
    if (!m_helper.joinable()) {
        if (m_helperFailed || m_inlineBytes + size <= kInlineLimit || !startHelper()) {
            m_digest.update(data, size);
            m_inlineBytes += size;
            return;
        }
    }
    while (size > 0) {
        const std::size_t taken = std::min(size, kChunkBytes - m_filling.size());
        m_filling.insert(m_filling.end(), data, data + taken);
        data += taken;
        size -= taken;
        if (m_filling.size() == kChunkBytes) {
            handOver();
        }
    }
}

std::string StreamHasher::finish() {
    if (m_helper.joinable()) {
        if (!m_filling.empty()) {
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
    m_filling.reserve(kChunkBytes);
    return true;
}

void StreamHasher::handOver() {
    std::vector<char> next;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_handedOver.size() < kMaxHandedOver; });
        m_handedOver.push_back(std::move(m_filling));
        if (!m_spare.empty()) {
            next = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    m_changed.notify_all();
    next.clear();
    next.reserve(kChunkBytes);
    m_filling = std::move(next);
}

void StreamHasher::hashHandedOver() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [this] { return m_closed || !m_handedOver.empty(); });
        if (m_handedOver.empty()) {
            return;
        }
        std::vector<char> chunk = std::move(m_handedOver.front());
        m_handedOver.pop_front();
        lock.unlock();
        m_changed.notify_all();
        m_digest.update(chunk.data(), chunk.size());
        lock.lock();
        m_spare.push_back(std::move(chunk));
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
