#pragma once
// Reading the records CSV of a capture (capture_to_csv.h) back in tests and benchmarks.
#include <string>
#include <utility>
#include <vector>

namespace kelvana_test {

// The fields of one line; a comma inside double quotes ("[2, 2]") belongs to its field.
inline std::vector<std::string> records_csv_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) fields.push_back(std::exchange(field, {}));
        else field += c;
    }
    fields.push_back(field);
    return fields;
}

}  // namespace kelvana_test
