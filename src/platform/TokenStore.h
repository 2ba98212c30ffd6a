#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qel::platform {

// A small secure key-value store for the session; values are never logged.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual bool store(const std::string& key, const std::string& value) = 0;
    virtual std::optional<std::string> retrieve(const std::string& key) = 0;
    virtual bool remove(const std::string& key) = 0;

    static std::unique_ptr<TokenStore> create();
};

} // namespace qel::platform
