#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace qel::network {

// Blocks for the transfers' file and hashing buffers, kept for reuse: a block handed back stays
// with the process, so the next file neither faults its pages in again nor has the allocator give
// them back, which in a process of many threads makes every core flush its TLB.
class BufferPool {
public:
    static constexpr std::size_t kBlockBytes = 512 * 1024;

    // A block, handed back to the pool when it goes.
    class Block {
    public:
        Block();
        ~Block();
        // A block that holds no memory, for a buffer that is taken later.
        static Block none() { return Block(nullptr); }
        Block(Block&& other) noexcept = default;
        Block& operator=(Block&& other) noexcept;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

        char* data() { return m_bytes.get(); }

    private:
        explicit Block(std::unique_ptr<char[]> bytes)
            : m_bytes(std::move(bytes)) {}

        std::unique_ptr<char[]> m_bytes;
    };

    BufferPool() = delete;

private:
    static std::unique_ptr<char[]> take();
    static void keep(std::unique_ptr<char[]> bytes);
};

} // namespace qel::network
