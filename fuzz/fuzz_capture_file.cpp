// A capture file as a replay reads it: both record readers over the whole file, the
// configuration record decoded and loaded into a data context, then the recorded
// notifications decoded with that configuration; then as the conversions read it, records,
// events and notifications in their order through the offline decoding pass; then converted
// to every format, the files of each held to the bound the samples decoded and the capture's
// notification bytes set (conversion_bound.h).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/conversion_bound.h"
#include "fuzz/offline_context.h"
#include <nlohmann/json.hpp>

#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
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

    std::size_t samples = 0;
    bool configured = false;
    kelvana_fuzz::ConversionBound bound;
    sensor::capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_config = [&](const nlohmann::ordered_json&, sensor::DeviceSessionDataCtx&) { configured = true; };
    callbacks.on_batches = [&](const std::vector<sensor::SignalBatchPtr>& batches) {
        // The outputs read the configuration's context for every batch (the first look does).
        if (!configured) __builtin_trap();
        for (const auto& b : batches) {
            samples += b->_channelSamples.empty() ? 0 : b->_channelSamples[0].size();
            bound.add(*b);
        }
    };
    try {
        sensor::capture_decoding::decode_capture(path, callbacks);
    } catch (const std::exception&) {
        // A damaged file is refused with an error; only a crash or a sanitizer report is a finding.
    }
    bound.check(path);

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
