#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::localservice {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// A token of the given number of random bytes from the system's generator, in hexadecimal.
std::string randomToken(std::size_t bytes);

// Compares without stopping at the first difference, so that timing tells nothing.
bool sameSecret(std::string_view a, std::string_view b);

} // namespace qel::localservice
