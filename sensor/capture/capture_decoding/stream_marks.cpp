/*
 * Sorts the records of a capture, one call at a time, into stream starts, stops and link losses.
 * The object remembers having met a stream_start event and from then on takes no switch command as
 * a start, so records must reach it in file order.
 */
#include "sensor/capture/capture_decoding/stream_marks.h"

#include <string_view>

#include "sensor/data_path/vorlix/protocol.h"

namespace sensor::capture_decoding {

namespace cw = capture_writer;

namespace {

std::string_view event_name(const cw::BinRecord& record) {
    return {reinterpret_cast<const char*>(record.payload.data()), record.payload.size()};
}

bool switches_notifications_on(const cw::BinRecord& record) {
    // The length test comes first: the command byte and the four-byte value after it need 5 bytes.
    return record.payload.size() >= 5 &&
           record.payload[0] == static_cast<std::uint8_t>(vorlix::Command::SET_DATA_NOTIF_SWITCH) &&
           cw::le::get<std::uint32_t>(record.payload.data() + 1) != 0;
}

}  // namespace

StreamMark StreamMarks::mark(const cw::BinRecord& record) {
    if (record.record_type == cw::BIN_RECORD_CMD_SEND)
        return !_start_records && switches_notifications_on(record) ? StreamMark::Start : StreamMark::None;
    if (record.record_type != cw::BIN_RECORD_EVENT) return StreamMark::None;
    const auto name = event_name(record);
    if (name == "stream_start") {
        _start_records = true;
        return StreamMark::Start;
    }
    if (name == "stream_stop") return StreamMark::Stop;
    if (name == "disconnect") return StreamMark::LinkLost;
    return StreamMark::None;
}

}  // namespace sensor::capture_decoding
