#pragma once

#include <cstddef>
#include <string>

namespace qel::test {

// Bytes that no compression shrinks, the same for the same count on every call.
std::string randomBytes(std::size_t count);

} // namespace qel::test
