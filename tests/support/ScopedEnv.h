#pragma once

#include <optional>
#include <string>

namespace qel::test {

// Sets an environment variable (or removes it, given no value) until the object goes; the
// previous state comes back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

} // namespace qel::test
