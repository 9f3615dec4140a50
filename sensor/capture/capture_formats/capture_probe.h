#pragma once
// A first look at a capture before anything is written: its device, the data kinds it
// delivers with their channel layouts (decoded from its first seconds, or from all of it), when
// its stream started, and how long it runs and how many events and runs of lost samples to
// expect (the head's, scaled by the size of the rest, which is not read). A kind whose first
// batch comes after the head is found by the conversion itself, which then starts again with it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

inline constexpr std::uint64_t PROBE_DECODE_MS = 10000;

struct CaptureProbe {
    std::string device_mac;
    std::string device_name;
    std::string firmware;
    std::vector<KindLayout> kinds;  // in the order their first batches came
    double stream_start_s = 0.0;    // Unix seconds of the first stream start (or first data)
    double end_s = 0.0;             // Unix seconds of the last data record, estimated
    std::uint64_t events = 0;          // estimated
    std::uint64_t lost_runs_seen = 0;  // in the decoded head
    double decoded_s = 0.0;            // how much of the capture the head spans
    // Kinds a configuration of the head gives a scale factor the decoder refuses (no number,
    // or negative): none of their samples decode. Said as "EEG: ...".
    std::vector<std::string> refused_kinds;
    // Kinds the first configuration of the head that has any gives a scale factor whose values
    // leave single precision, or that is infinite: the conversions refuse the capture. Said as
    // "ACC: ...".
    std::vector<std::string> unscalable_kinds;
    // Where that configuration is (else the first): its record's index and byte.
    std::uint64_t config_record = 0;
    std::uint64_t config_offset = 0;
    capture_decoding::CapturePassSummary summary;
};

// `whole`: decodes the whole capture, not only its first PROBE_DECODE_MS; `on_progress` is then
// called every few thousand records (a caller cancels by throwing from it). `extent`: the
// capture as the conversion fixed it (capture_extent.h); none, the file as it is.
CaptureProbe probe_capture(const std::string& bin_path, bool whole = false, const std::function<void()>& on_progress = {},
                           capture_decoding::CaptureExtent* extent = nullptr);

}  // namespace sensor::capture_formats
