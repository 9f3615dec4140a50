#pragma once
// Capture file framing: a plain sequence of records, each a 13-byte little-endian
// header (type u8, ts_ms u64, length u32) followed by `length` payload bytes.
// There is no file signature; an empty file is a valid capture.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sensor::capture_writer {

inline constexpr int BIN_RECORD_CONFIG = 0x01;       // 1024-byte configuration payload
inline constexpr int BIN_RECORD_DATA = 0x02;         // raw bytes of one notification
inline constexpr int BIN_RECORD_HEADER = 0x03;       // recording span (first_ts, last_ts)
inline constexpr int BIN_RECORD_CMD_SEND = 0x04;     // command code, then body
inline constexpr int BIN_RECORD_CMD_RECV = 0x05;     // response code, command code, then data
inline constexpr int BIN_RECORD_EVENT = 0x06;        // link event name, UTF-8, no terminator
inline constexpr int BIN_RECORD_PRECISE_TS = 0x07;   // perf_ns of the record that follows

inline constexpr std::size_t HEADER_SIZE = 13;
inline constexpr std::size_t HEADER_PAYLOAD_SIZE = 16;
inline constexpr std::size_t PRECISE_TS_PAYLOAD_SIZE = 8;
// Readers refuse a larger payload length before reading (or allocating) anything of it.
inline constexpr std::uint32_t MAX_RECORD_LENGTH = 64u * 1024u * 1024u;
inline constexpr std::int64_t DEFAULT_FLUSH_INTERVAL = 64;
inline constexpr std::string_view TAG = "CaptureWriter";

// One record as the readers produce it.
struct BinRecord {
    std::uint8_t record_type = 0;
    std::uint64_t ts_ms = 0;
    std::vector<std::uint8_t> payload;

    bool operator==(const BinRecord&) const = default;
};

struct RecordHeader {
    std::uint8_t record_type = 0;
    std::uint64_t ts_ms = 0;
    std::uint32_t length = 0;
};

struct HeaderPayload {
    std::uint64_t first_ts = 0;
    std::uint64_t last_ts = 0;
};

using RecordHeaderBytes = std::array<std::uint8_t, HEADER_SIZE>;
using HeaderPayloadBytes = std::array<std::uint8_t, HEADER_PAYLOAD_SIZE>;
using PreciseTsPayloadBytes = std::array<std::uint8_t, PRECISE_TS_PAYLOAD_SIZE>;

RecordHeaderBytes pack_record_header(const RecordHeader& h);
RecordHeader unpack_record_header(std::span<const std::uint8_t, HEADER_SIZE> bytes);

HeaderPayloadBytes pack_header_payload(const HeaderPayload& p);
HeaderPayload unpack_header_payload(std::span<const std::uint8_t, HEADER_PAYLOAD_SIZE> bytes);

PreciseTsPayloadBytes pack_precise_ts(std::uint64_t perf_ns);
std::uint64_t unpack_precise_ts(std::span<const std::uint8_t, PRECISE_TS_PAYLOAD_SIZE> bytes);

// Little-endian field access shared by the record and configuration codecs.
namespace le {
template <typename T>
void put(std::uint8_t* out, T value) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
template <typename T>
T get(const std::uint8_t* in) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&u, in, sizeof(U));
        return static_cast<T>(u);
    }
    for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (U(in[i]) << (8 * i)));
    return static_cast<T>(u);
}
}  // namespace le

}  // namespace sensor::capture_writer
