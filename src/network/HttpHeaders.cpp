/*
 * Orders header names by their lower-cased characters, so that a map keyed with it takes "Accept"
 * and "accept" as equal.
 */
#include "network/HttpHeaders.h"

#include <algorithm>
#include <cctype>

namespace qel::network {

bool CaseInsensitiveLess::operator()(const std::string& left, const std::string& right) const {
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) < std::tolower(b); });
}

} // namespace qel::network
