// Notification bytes through the data context in each of the three framings: plain
// packages, the concatenated stream and the universal stream. The first byte picks the
// device configuration (one per framing, recorded from the simulated sensors); the rest
// is a list of notifications (a length byte, then the bytes).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/offline_context.h"
#include "fuzz/seed_configs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto& offline = kelvana_fuzz::OfflineContext::get();
    const auto& configs = kelvana_fuzz::seed_configs();
    offline.load(configs[data[0] % configs.size()]);
    offline.feed(kelvana_fuzz::split_notifications(std::span(data + 1, size - 1)));
    return 0;
}
