#pragma once
// Reassembly of framed notification streams. A device packs packages into frames
//   header | n | n payload bytes | check
// that may start anywhere in a notification and end in a later one. Two framings
// exist: the concatenated stream (header 0x55, CRC-8 of the payload) and the
// universal stream (data header 0x55, response header 0xAA, CRC-16 stored low byte
// first). Bytes between frames are noise.
//
// A scan pass walks the buffer, offers each valid frame to the caller, and after the
// pass cuts everything up to the last frame the caller took. Frames the caller left
// stay for the next pass. The reassembler remembers what earlier passes settled -- the
// noise, and where the valid frames that were left lie -- so a pass offers the left
// frames again without checking them twice and scans only from the first byte whose
// outcome could still change (an incomplete frame at the end). Every byte's check is
// computed once, so a stream costs time in proportion to its length.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sensor {

struct FrameFormat {
    uint8_t data_header;
    int response_header;  // -1: the framing has no response frames
    uint8_t check_size;   // 1: CRC-8; 2: CRC-16 (crc16_cal), low byte first
};

inline constexpr FrameFormat kConcatFraming{0x55, -1, 1};
inline constexpr FrameFormat kUniversalFraming{0x55, 0xAA, 2};
inline constexpr size_t kMinFramePayload = 2;

enum class FrameType : uint8_t { Data, Response };

struct Frame {
    FrameType type;
    size_t start;                       // position of the header in the buffer
    std::span<const uint8_t> payload;   // valid until the pass ends
    size_t end() const { return start + payload.size() + 2 + check_size; }
    uint8_t check_size;
};

class FrameReassembler {
public:
    explicit FrameReassembler(FrameFormat format = kConcatFraming, size_t limit = 65536);

    const FrameFormat& format() const { return _format; }
    // Switching the framing forgets what earlier passes settled.
    void set_format(FrameFormat format);
    // Changes whenever the buffer is emptied, so a pass can tell that its view is gone.
    uint64_t generation() const { return _generation; }
    size_t limit() const { return _limit; }
    size_t size() const { return _buffer.size(); }
    // The size as of the last append, cut or clear, readable from any thread without
    // the owner's lock (a stall report must not need the lock the stall may hold).
    size_t published_size() const { return _published_size.load(std::memory_order_relaxed); }
    bool empty() const { return _buffer.empty(); }
    bool over_limit() const { return _buffer.size() > _limit; }
    std::span<const uint8_t> bytes() const { return _buffer; }

    void append(std::span<const uint8_t> bytes);
    void clear();

    // State of one pass. The buffer must not change while a pass is open.
    struct Pass {
        size_t index = 0;
        size_t data_size = 0;
        std::optional<size_t> last_cut;  // last byte of the last frame taken
        size_t first_unsettled = SIZE_MAX;
        size_t scan_from = 0;  // where checking resumes once the left frames are offered
        size_t kept_next = 0;  // next frame left by an earlier pass to offer
    };
    enum class PassEnd { Kept, Cut, Cleared };

    // One pass at a time; the buffer must not change while it is open.
    Pass begin_pass();
    // The next valid frame at or after `pass.index`, or none at the end of the pass.
    // The caller answers with take() or leave() before asking again.
    std::optional<Frame> next_frame(Pass& pass);
    void take(Pass& pass, const Frame& frame);
    void leave(Pass& pass, const Frame& frame);
    // Cuts after the last frame taken; without one, clears a buffer over the limit.
    PassEnd finish(const Pass& pass);

    // Frame checks computed so far: each buffered byte is checked at most once.
    uint64_t checks_computed() const { return _checks; }

private:
    bool is_header(uint8_t byte) const;
    bool check_matches(size_t start, size_t n);
    Frame frame_at(size_t start) const;
    static void mark_unsettled(Pass& pass, size_t at);
    void publish_size() { _published_size.store(_buffer.size(), std::memory_order_relaxed); }
    void forget_settled();

    FrameFormat _format;
    size_t _limit;
    std::vector<uint8_t> _buffer;
    size_t _settled = 0;        // bytes before this position are settled: noise or a kept frame
    std::vector<size_t> _kept;  // valid frames left by earlier passes, all before _settled
    std::vector<size_t> _left;  // valid frames left in the pass that is open
    uint64_t _generation = 0;
    uint64_t _checks = 0;
    std::atomic<size_t> _published_size{0};
};

}  // namespace sensor
