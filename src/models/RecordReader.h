#pragma once

#include <nlohmann/json.hpp>

namespace qel::models {

// The one way every record of the system is read from JSON: every key is optional and falls back
// to a default-built record's value, a present key of the wrong kind (null included) raises the
// JSON library's type error, and fields are assigned in the order they are read, so a failure
// leaves the earlier fields set. Lists and nested records arrive whole from the library's own
// conversion, so they replace the target only once every element has been read.
template <typename Record> class RecordReader {
public:
    RecordReader(const nlohmann::json& json, Record& target)
        : m_json(json)
        , m_target(target) {}

    template <typename Field> RecordReader& read(const char* key, Field Record::*field) {
        m_target.*field = m_json.value(key, m_defaults.*field);
        return *this;
    }

private:
    const nlohmann::json& m_json;
    Record& m_target;
    const Record m_defaults{};
};

} // namespace qel::models
