#pragma once
// A first look at a capture before anything is written: its device, the data kinds it
// delivers with their channel layouts (each from its first batch, wherever in the capture it
// comes: a kind switched on late is in every output as much as one delivered from the start),
// when its stream started, how long it runs, and how many events and runs of lost samples it
// holds. The whole capture is decoded for it, keeping no sample.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

struct CaptureProbe {
    std::string device_mac;
    std::string device_name;
    std::string firmware;
    std::vector<KindLayout> kinds;  // in the order their first batches came
    double stream_start_s = 0.0;    // Unix seconds of the first stream start (or first data)
    double end_s = 0.0;             // Unix seconds of the last data record
    std::uint64_t events = 0;
    std::uint64_t lost_runs_seen = 0;
    double decoded_s = 0.0;            // from the first data record to the last
    // Kinds a configuration gives a scale factor the decoder refuses (no number,
    // or negative): none of their samples decode. Said as "EEG: ...".
    std::vector<std::string> refused_kinds;
    // Kinds the first configuration that has any gives a scale factor whose values
    // leave single precision, or that is infinite: the conversions refuse the capture. Said as
    // "ACC: ...".
    std::vector<std::string> unscalable_kinds;
    bool configured = false;  // a configuration decoded
    std::uint64_t records = 0;  // all the capture's records, its header's too
    // Where that configuration is (else the first): its record's index and byte.
    std::uint64_t config_record = 0;
    std::uint64_t config_offset = 0;
    capture_decoding::CapturePassSummary summary;
};

// `on_progress` is called every few thousand records (a caller cancels by throwing from it).
CaptureProbe probe_capture(const std::string& bin_path, const std::function<void()>& on_progress = {});

}  // namespace sensor::capture_formats
