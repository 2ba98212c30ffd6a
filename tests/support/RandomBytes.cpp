/*
 * Fills a string from a Mersenne Twister seeded with the count, which makes the bytes repeatable.
 */
#include "support/RandomBytes.h"

#include <random>

namespace qel::test {

std::string randomBytes(std::size_t count) {
    std::mt19937 generator(static_cast<unsigned>(count));
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

} // namespace qel::test
