/*
 * Converts the fixed-size parts of capture records to and from bytes, placing each field
 * explicitly so that struct padding and host byte order do not reach the file.
 */
#include "sensor/capture/capture_writer/bin_record.h"

namespace sensor::capture_writer {

// The type takes byte 0, the timestamp bytes 1 to 8 and the length 9 to 12; the fields are
// unaligned, hence the bytewise access.
RecordHeaderBytes pack_record_header(const RecordHeader& h) {
    RecordHeaderBytes out{};
    out[0] = h.record_type;
    le::put<std::uint64_t>(&out[1], h.ts_ms);
    le::put<std::uint32_t>(&out[9], h.length);
    return out;
}

// The length comes back unchecked; the caller must bound it before reading a payload.
RecordHeader unpack_record_header(std::span<const std::uint8_t, HEADER_SIZE> bytes) {
    return {bytes[0], le::get<std::uint64_t>(&bytes[1]), le::get<std::uint32_t>(&bytes[9])};
}

HeaderPayloadBytes pack_header_payload(const HeaderPayload& p) {
    HeaderPayloadBytes out{};
    le::put<std::uint64_t>(&out[0], p.first_ts);
    le::put<std::uint64_t>(&out[8], p.last_ts);
    return out;
}

HeaderPayload unpack_header_payload(std::span<const std::uint8_t, HEADER_PAYLOAD_SIZE> bytes) {
    return {le::get<std::uint64_t>(&bytes[0]), le::get<std::uint64_t>(&bytes[8])};
}

PreciseTsPayloadBytes pack_precise_ts(std::uint64_t perf_ns) {
    PreciseTsPayloadBytes out{};
    le::put<std::uint64_t>(out.data(), perf_ns);
    return out;
}

std::uint64_t unpack_precise_ts(std::span<const std::uint8_t, PRECISE_TS_PAYLOAD_SIZE> bytes) {
    return le::get<std::uint64_t>(bytes.data());
}

}  // namespace sensor::capture_writer
