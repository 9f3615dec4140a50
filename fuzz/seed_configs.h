#pragma once
// The simulated sensors' replay configurations (fuzz_make_seeds writes seed_configs.inc):
// a plain-stream headband, a universal-stream headband and a concatenated-stream armband.
#include <nlohmann/json.hpp>

#include <vector>

namespace kelvana_fuzz {

inline const std::vector<nlohmann::ordered_json>& seed_configs() {
    static const std::vector<nlohmann::ordered_json> configs = [] {
        std::vector<nlohmann::ordered_json> out;
        for (const char* text : {
#include "fuzz/seed_configs.inc"
             })
            out.push_back(nlohmann::ordered_json::parse(text));
        return out;
    }();
    return configs;
}

}  // namespace kelvana_fuzz
