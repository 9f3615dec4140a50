// A capture file as a replay reads it: both record readers over the whole file, the
// configuration record decoded and loaded into a data context, then the recorded
// notifications decoded with that configuration.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/offline_context.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace cw = sensor::capture_writer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/kelvana_fuzz_capture_" + std::to_string(::getpid()) + ".bin";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    for (const auto& rec : cw::iter_bin_records_precise(path)) (void)rec;

    auto config = cw::read_bin_config(path);
    if (!config) return 0;
    auto& offline = kelvana_fuzz::OfflineContext::get();
    try {
        offline.load(*config);
    } catch (const std::exception&) {
        return 0;
    }
    std::vector<std::vector<uint8_t>> notifications;
    for (const auto& rec : cw::iter_bin_records(path))
        if (rec.record_type == cw::BIN_RECORD_DATA) notifications.push_back(rec.payload);
    offline.feed(notifications);
    return 0;
}
