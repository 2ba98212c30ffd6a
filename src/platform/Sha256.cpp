#include "platform/Sha256.h"

#include <array>
#include <openssl/evp.h>

namespace qel::platform {
namespace {

std::string bytesToHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

} // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new()) {
    if (m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) {
        m_context.reset();
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (m_context && size > 0 && EVP_DigestUpdate(m_context.get(), data, size) != 1) {
        m_context.reset();
    }
}

std::string Sha256::finish() {
    if (!m_context) {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const bool finished = EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) == 1;
    m_context.reset();
    return finished ? bytesToHex(digest.data(), length) : std::string();
}

} // namespace qel::platform
