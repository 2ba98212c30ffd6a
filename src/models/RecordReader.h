#pragma once

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace qel::models {

// Whether a JSON number fits an integer field. Integers always fit, since they keep the low
// bits of their value; a floating-point number fits when its whole part lies in the field's
// range, because converting one outside it has no defined result.
template <typename Integer> bool fitsIntegerField(const nlohmann::json& value) {
    if (!value.is_number_float()) {
        return true;
    }
    const double whole = std::trunc(value.get<double>());
    // Both bounds are powers of two, so they are exact as doubles.
    const double lowest = static_cast<double>(std::numeric_limits<Integer>::min());
    const double beyond = -lowest;
    return whole >= lowest && whole < beyond;
}

// Raises the type error of a wrong kind for a floating-point number outside the field's range.
template <typename Integer> void requireIntegerField(const nlohmann::json& value) {
    if (!fitsIntegerField<Integer>(value)) {
        throw nlohmann::json::type_error::create(
            302, "type must be number, but is out-of-range number " + value.dump(), &value);
    }
}

template <typename Field>
constexpr bool kIsIntegerField = std::is_integral_v<Field> && !std::is_same_v<Field, bool>;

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
        if constexpr (kIsIntegerField<Field>) {
            if (const auto it = m_json.find(key); m_json.is_object() && it != m_json.end()) {
                requireIntegerField<Field>(*it);
            }
        }
        m_target.*field = m_json.value(key, m_defaults.*field);
        return *this;
    }

private:
    const nlohmann::json& m_json;
    Record& m_target;
    const Record m_defaults{};
};

} // namespace qel::models
