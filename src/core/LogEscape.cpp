#include "core/LogEscape.h"

#include <fmt/format.h>

namespace qel::core {

namespace {

constexpr unsigned char kDelete = 0x7f;
// UTF-8 writes the C1 controls U+0080 to U+009F as this lead byte and a second byte below 0xa0.
constexpr unsigned char kC1Lead = 0xc2;
constexpr unsigned char kC1Last = 0x9f;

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

} // namespace

std::string logEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == kDelete) {
            appendControl(out, byte);
        } else if (byte == kC1Lead && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= kC1Last &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace qel::core
