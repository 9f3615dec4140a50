/*
 * Cuts checked frames out of a byte stream that arrives in pieces of any size. Bytes gather in one
 * buffer; a pass runs from begin_pass through repeated next_frame calls, each frame being answered
 * with take or leave, to finish, which drops the bytes up to the last taken frame. Between passes
 * the settled offset and the kept frame starts spare a second check of bytes already judged.
 * Offsets and payload spans refer to the buffer itself, so it must not change while a pass is
 * open.
 */
#include "sensor/data_path/stream_decoder/frame_stream.h"

#include <algorithm>

#include "sensor/base/common_tools/crc.h"

namespace sensor {

FrameReassembler::FrameReassembler(FrameFormat format, size_t limit) : _format(format), _limit(limit) {
    _buffer.reserve(limit + 512);
}

void FrameReassembler::append(std::span<const uint8_t> bytes) {
    _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
    publish_size();
}

void FrameReassembler::set_format(FrameFormat format) {
    // An equal format keeps the settled work; a different one makes earlier verdicts worthless, so
    // the whole buffer is scanned again.
    if (format.data_header == _format.data_header && format.response_header == _format.response_header &&
        format.check_size == _format.check_size)
        return;
    _format = format;
    forget_settled();
}

void FrameReassembler::forget_settled() {
    _settled = 0;
    _kept.clear();
    _left.clear();
}

void FrameReassembler::clear() {
    _buffer.clear();
    forget_settled();
    ++_generation;
    publish_size();
}

bool FrameReassembler::is_header(uint8_t byte) const {
    // A negative response header means the format has none.
    return byte == _format.data_header || (_format.response_header >= 0 && byte == _format.response_header);
}

// The check covers the payload only, not the header or length byte. The caller must have made sure
// that the check bytes are buffered.
bool FrameReassembler::check_matches(size_t start, size_t n) {
    ++_checks;
    std::span<const uint8_t> payload(_buffer.data() + start + 2, n);
    const size_t check_at = start + 2 + n;
    if (_format.check_size == 1) return calc_crc8(payload) == _buffer[check_at];
    // Low byte first: 0x34 0x12 is read as 0x1234.
    const unsigned stored = _buffer[check_at] | (static_cast<unsigned>(_buffer[check_at + 1]) << 8);
    return crc16_cal(payload, static_cast<long>(n)) == stored;
}

Frame FrameReassembler::frame_at(size_t start) const {
    const uint8_t* bytes = _buffer.data();
    const size_t n = bytes[start + 1];
    const FrameType type = bytes[start] == _format.data_header ? FrameType::Data : FrameType::Response;
    return Frame{type, start, std::span<const uint8_t>(bytes + start + 2, n), _format.check_size};
}

void FrameReassembler::mark_unsettled(Pass& pass, size_t at) {
    pass.first_unsettled = std::min(pass.first_unsettled, at);
}

FrameReassembler::Pass FrameReassembler::begin_pass() {
    Pass pass;
    pass.data_size = _buffer.size();
    pass.scan_from = std::min(_settled, pass.data_size);
    pass.index = _kept.empty() ? pass.scan_from : _kept.front();
    _left.clear();
    return pass;
}

std::optional<Frame> FrameReassembler::next_frame(Pass& pass) {
    // Frames left by earlier passes: their bytes have not changed, so they are still valid.
    while (pass.kept_next < _kept.size()) {
        const size_t at = _kept[pass.kept_next++];
        if (at < pass.index) continue;  // inside a frame taken in this pass
        pass.index = at;
        return frame_at(at);
    }
    // A taken kept frame may reach past the settled part, so the scan starts at whichever is
    // further.
    pass.index = std::max(pass.index, pass.scan_from);
    const uint8_t* bytes = _buffer.data();
    const size_t size = pass.data_size;
    while (pass.index < size) {
        const size_t i = pass.index;
        const uint8_t byte = bytes[i];
        if (!is_header(byte)) {
            // Noise: jump to the next possible header in one go.
            const uint8_t* p = std::find_if(bytes + i + 1, bytes + size, [&](uint8_t b) { return is_header(b); });
            pass.index = static_cast<size_t>(p - bytes);
            continue;
        }
        if (i + 1 >= size) {
            mark_unsettled(pass, i);
            pass.index = size;
            break;
        }
        const size_t n = bytes[i + 1];
        if (n < kMinFramePayload) {
            pass.index = i + 1;
            continue;
        }
        const size_t frame_size = n + 2 + _format.check_size;
        if (i + frame_size > size) {  // check byte(s) not yet buffered
            // The scan goes on behind an incomplete candidate, since a stray header byte with a
            // large length would otherwise hold up whole frames after it.
            mark_unsettled(pass, i);
            pass.index = i + 1;
            continue;
        }
        if (!check_matches(i, n)) {
            pass.index = i + 1;
            continue;
        }
        return frame_at(i);
    }
    return std::nullopt;
}

void FrameReassembler::take(Pass& pass, const Frame& frame) {
    pass.last_cut = frame.end() - 1;
    pass.index = frame.end();
    // Whatever was unsettled or left before this frame is cut away with it.
    pass.first_unsettled = SIZE_MAX;
    _left.clear();
}

void FrameReassembler::leave(Pass& pass, const Frame& frame) {
    _left.push_back(frame.start);
    // Only one byte on, so that a frame starting inside the left one is still found.
    pass.index = frame.start + 1;
}

FrameReassembler::PassEnd FrameReassembler::finish(const Pass& pass) {
    // Everything before this offset is decided. With 100 bytes, a last cut at 39 and an unsettled
    // header at 90, 40 bytes go, the settled offset becomes 50, and a frame left at 60 is kept at
    // 20.
    const size_t settled_end = std::min(pass.first_unsettled, pass.index);
    // Left frames past the settled end are found again by the next scan.
    const auto keep_left = [&](size_t shift) {
        _kept.clear();
        for (size_t at : _left)
            if (at >= shift && at < settled_end) _kept.push_back(at - shift);
        _left.clear();
    };
    if (pass.last_cut && *pass.last_cut > 0) {
        const size_t cut = *pass.last_cut + 1;
        _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(cut));
        keep_left(cut);
        _settled = settled_end > cut ? settled_end - cut : 0;
        publish_size();
        return PassEnd::Cut;
    }
    // Reached only when nothing was cut: a buffer over its limit without a taken frame is dropped
    // whole, left frames included.
    if (over_limit()) {
        clear();
        return PassEnd::Cleared;
    }
    keep_left(0);
    _settled = settled_end;
    return PassEnd::Kept;
}

}  // namespace sensor
