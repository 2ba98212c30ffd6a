#include "core/LogEscape.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace qel::core {

namespace {

constexpr unsigned char kDelete = 0x7f;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9f;

// Beyond C1: the arabic letter mark, the left-to-right and right-to-left marks, the line and
// paragraph separators, the embeddings and overrides, and the isolates.
constexpr std::array<char32_t, 14> kEscapedMarks = {
    0x061c, 0x200e, 0x200f, 0x2028, 0x2029, 0x202a, 0x202b,
    0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069,
};

void appendControl(std::string& out, unsigned char byte) {
    switch (byte) {
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += fmt::format("\\x{:02x}", byte);
    }
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The two- or three-byte sequence at `at`, when it is one; every escaped code point is one.
CodePoint decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[at + i]);
    };
    const std::size_t left = text.size() - at;
    if ((byte(0) & 0xe0) == 0xc0 && left >= 2 && isContinuation(byte(1))) {
        return {static_cast<char32_t>(((byte(0) & 0x1fu) << 6) | (byte(1) & 0x3fu)), 2};
    }
    if ((byte(0) & 0xf0) == 0xe0 && left >= 3 && isContinuation(byte(1)) &&
        isContinuation(byte(2))) {
        return {static_cast<char32_t>(((byte(0) & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) |
                                      (byte(2) & 0x3fu)),
                3};
    }
    return {0, 0};
}

bool escaped(char32_t codePoint) {
    return (codePoint >= kFirstC1 && codePoint <= kLastC1) ||
           std::find(kEscapedMarks.begin(), kEscapedMarks.end(), codePoint) != kEscapedMarks.end();
}

} // namespace

std::string logEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == kDelete) {
            appendControl(out, byte);
            continue;
        }
        const CodePoint point = decodeAt(text, i);
        if (point.length > 0 && escaped(point.value)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(point.value));
            i += point.length - 1;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace qel::core
