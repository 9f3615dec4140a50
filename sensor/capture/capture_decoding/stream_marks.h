#pragma once
// What a capture's records say of its streams, read alike by every reader that decodes one (the
// conversions and worker replay), so that both give a sample the time docs/time_base.md gives it.

#include "sensor/capture/capture_writer/bin_record.h"

namespace sensor::capture_decoding {

enum class StreamMark { None, Start, Stop, LinkLost };

class StreamMarks {
public:
    // A stream starts at a "stream_start" record; in a capture that records none (an older one),
    // at a notification switch turned on, the record of the start command itself, until a
    // "stream_start" record is met. A "stream_stop" record stops it, a "disconnect" loses it.
    StreamMark mark(const capture_writer::BinRecord& record);

private:
    bool _start_records = false;
};

}  // namespace sensor::capture_decoding
