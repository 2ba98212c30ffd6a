#pragma once

#include <map>
#include <string>

namespace qel::network {

struct CaseInsensitiveLess {
    bool operator()(const std::string& left, const std::string& right) const;
};

// Request headers; names that differ only in letter case are one header.
using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

} // namespace qel::network
