#pragma once

#include <cstdint>
#include <string>

namespace qel::network {

struct HttpResponse {
    int32_t statusCode = 0;
    std::string body;
    std::string error;
    // A download's file could not be written for lack of space or quota.
    bool outOfSpace = false;

    // The one success test: no transport error and a status in 200..299.
    bool succeeded() const {
        return error.empty() && static_cast<uint32_t>(statusCode) - 200u <= 99u;
    }
};

} // namespace qel::network
