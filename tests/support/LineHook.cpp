#include "support/LineHook.h"

#include <string_view>
#include <utility>

namespace qel::test {

LineHook::LineHook(std::string prefix, std::function<void()> act)
    : m_prefix(std::move(prefix))
    , m_act(std::move(act)) {}

void LineHook::sink_it_(const spdlog::details::log_msg& message) {
    if (std::string_view(message.payload.data(), message.payload.size()).starts_with(m_prefix)) {
        m_act();
    }
}

} // namespace qel::test
