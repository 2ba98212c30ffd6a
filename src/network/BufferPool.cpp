#include "network/BufferPool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace qel::network {
namespace {

// Enough for four transfers at once, each with its file buffer and hashing chunks in flight.
constexpr std::size_t kKeptBlocks = 12;

struct Kept {
    std::mutex mutex;
    std::vector<std::unique_ptr<char[]>> blocks;
};

// Never destroyed: a transfer that outlives its batch may still hand a block back at exit.
Kept& kept() {
    static Kept* const blocks = new Kept;
    return *blocks;
}

} // namespace

BufferPool::Block::Block()
    : m_bytes(take()) {}

BufferPool::Block::~Block() {
    if (m_bytes) {
        keep(std::move(m_bytes));
    }
}

BufferPool::Block& BufferPool::Block::operator=(Block&& other) noexcept {
    if (this != &other) {
        if (m_bytes) {
            keep(std::move(m_bytes));
        }
        m_bytes = std::move(other.m_bytes);
    }
    return *this;
}

std::unique_ptr<char[]> BufferPool::take() {
    {
        Kept& pool = kept();
        std::lock_guard lock(pool.mutex);
        if (!pool.blocks.empty()) {
            std::unique_ptr<char[]> bytes = std::move(pool.blocks.back());
            pool.blocks.pop_back();
            return bytes;
        }
    }
    return std::make_unique_for_overwrite<char[]>(kBlockBytes);
}

void BufferPool::keep(std::unique_ptr<char[]> bytes) {
    Kept& pool = kept();
    std::lock_guard lock(pool.mutex);
    if (pool.blocks.size() < kKeptBlocks) {
        pool.blocks.push_back(std::move(bytes));
    }
}

} // namespace qel::network
