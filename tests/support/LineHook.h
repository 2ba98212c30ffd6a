#pragma once

#include <functional>
#include <mutex>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <string>

namespace qel::test {

// Acts on a log line as it is written: the one moment between a failed apply and its rollback.
class LineHook : public spdlog::sinks::base_sink<std::mutex> {
public:
    LineHook(std::string prefix, std::function<void()> act);

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    std::string m_prefix;
    std::function<void()> m_act;
};

} // namespace qel::test
