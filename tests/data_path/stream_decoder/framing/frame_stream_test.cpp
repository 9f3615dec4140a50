// Frame reassembly over byte fixtures written by hand, plus a differential check
// against a literal from-the-start scanner on random streams.
#include "sensor/data_path/stream_decoder/frame_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "sensor/base/common_tools/crc.h"

namespace sensor {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The layout is 0x55, one length byte, the payload, then one CRC-8 over the payload alone. The
// length is cast to a byte, so a payload must stay below 256 bytes or the frame announces the
// wrong size.
Bytes concat_frame(const Bytes& payload) {
    Bytes f{0x55, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(calc_crc8(payload));
    return f;
}

// Same layout as concat_frame, but closed by a 16-bit check stored low byte first: 0x374B goes out
// as 0x4B, 0x37.
Bytes universal_frame(const Bytes& payload) {
    Bytes f{0x55, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t check = crc16_cal(payload, static_cast<long>(payload.size()));
    f.insert(f.end(), {static_cast<uint8_t>(check & 0xFF), static_cast<uint8_t>(check >> 8)});
    return f;
}

const Bytes kDigits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

struct Offered {
    FrameType type;
    Bytes payload;
};

// Runs one pass; `accept` decides for data frames, responses are always taken.
struct PassRun {
    std::vector<Offered> offered;
    FrameReassembler::PassEnd end;
};
// The calls must come in this order: begin_pass, then next_frame with one take or leave for each
// frame it returns, then finish. `accept` is not asked about responses, so a callback that counts
// its calls counts data frames only.
PassRun run_pass(FrameReassembler& r, const std::function<bool(const Bytes&)>& accept) {
    PassRun out;
    auto pass = r.begin_pass();
    while (auto f = r.next_frame(pass)) {
        Bytes payload(f->payload.begin(), f->payload.end());
        out.offered.push_back({f->type, payload});
        if (f->type == FrameType::Response || accept(payload))
            r.take(pass, *f);
        else
            r.leave(pass, *f);
    }
    out.end = r.finish(pass);
    return out;
}
const auto kAcceptAll = [](const Bytes&) { return true; };

TEST(FrameReassembler, ConcatFrameFixtureAndCorruptCheck) {
    FrameReassembler r(kConcatFraming);
    Bytes good{0x55, 0x09, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0xF4};
    r.append(good);
    auto run = run_pass(r, kAcceptAll);
    ASSERT_EQ(run.offered.size(), 1u);
    EXPECT_EQ(run.offered[0].payload, kDigits);
    EXPECT_TRUE(r.empty());

    Bytes bad = good;
    bad.back() = 0xF5;
    r.append(bad);
    run = run_pass(r, kAcceptAll);
    EXPECT_TRUE(run.offered.empty());
    // One flipped bit in the check is enough to refuse the frame. With nothing taken there is no
    // cut, and all 12 bytes stay because they are within the limit.
    EXPECT_EQ(r.size(), bad.size());
}

TEST(FrameReassembler, UniversalFixturesBothKindsAndSwappedCheck) {
    FrameReassembler r(kUniversalFraming);
    Bytes resp{0xAA, 0x09, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x4B, 0x37};
    Bytes data = resp;
    // The check covers the payload only, so a new header byte turns the response into a valid data
    // frame without a new check.
    data[0] = 0x55;
    r.append(cat({resp, data}));
    auto run = run_pass(r, kAcceptAll);
    ASSERT_EQ(run.offered.size(), 2u);
    EXPECT_EQ(run.offered[0].type, FrameType::Response);
    EXPECT_EQ(run.offered[1].type, FrameType::Data);
    EXPECT_EQ(run.offered[1].payload, kDigits);
    EXPECT_TRUE(r.empty());

    Bytes swapped = resp;
    // Nine payload bytes start at index 2, so the check sits at 11 and 12; swapped, it reads
    // 0x4B37 instead of 0x374B.
    std::swap(swapped[11], swapped[12]);
    r.append(swapped);
    EXPECT_TRUE(run_pass(r, kAcceptAll).offered.empty());
}

TEST(FrameReassembler, ShortestUniversalFrameAndTooShortLengths) {
    FrameReassembler r(kUniversalFraming);
    Bytes payload{0x10, 0x20};
    const uint16_t c = crc16_cal(payload, 2);
    Bytes shortest{0x55, 0x02, 0x10, 0x20, static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    // Lengths 0 and 1 are below the minimum of 2, so both false headers are stepped past and the
    // frame behind them is found. Taking it also cuts away the four bytes before it.
    r.append(cat({{0x55, 0x00, 0xAA, 0x01}, shortest}));
    auto run = run_pass(r, kAcceptAll);
    ASSERT_EQ(run.offered.size(), 1u);
    EXPECT_EQ(run.offered[0].payload, payload);
    EXPECT_TRUE(r.empty());
}

TEST(FrameReassembler, FrameSplitAcrossNotificationsAtEveryPoint) {
    // The closing 0x55 is followed by the next frame's own 0x55, which then reads as a length of
    // 85. Such a frame needs 88 bytes, more than the 23 of the whole stream, so this header must
    // be passed over without missing the real frame right behind it.
    const Bytes noise{0x00, 0x55, 0x01, 0x13, 0x55};
    const Bytes stream = cat({noise, concat_frame({0x10, 1, 2, 3}), noise, concat_frame({0x11, 4, 5})});
    // Both ends are included, so one run has an empty first notification and one an empty second.
    // `got` spans both passes: a frame lost at the split, or offered again after being taken,
    // would change its size.
    for (size_t split = 0; split <= stream.size(); ++split) {
        FrameReassembler r(kConcatFraming);
        std::vector<Bytes> got;
        auto collect = [&](const Bytes& p) { got.push_back(p); return true; };
        r.append(std::span(stream).first(split));
        run_pass(r, collect);
        r.append(std::span(stream).subspan(split));
        run_pass(r, collect);
        ASSERT_EQ(got.size(), 2u) << "split at " << split;
        EXPECT_EQ(got[0], (Bytes{0x10, 1, 2, 3}));
        EXPECT_EQ(got[1], (Bytes{0x11, 4, 5}));
        // Only the trailing noise, ending in a header byte, may remain.
        EXPECT_EQ(r.size(), 0u) << "split at " << split;
    }
}

TEST(FrameReassembler, CutFollowsTheLastTakenFrame) {
    const Bytes a = concat_frame({0x10, 0xA});
    const Bytes b = concat_frame({0x10, 0xB});
    struct Case {
        const char* name;
        std::vector<bool> answers;  // per offered frame, in order
        size_t remaining;           // bytes left after the pass
        size_t offered_next_pass;
    } cases[] = {
        {"both taken", {true, true}, 2, 0},
        {"first left, second taken", {false, true}, 2, 0},
        {"first taken, second left", {true, false}, b.size() + 2, 1},
    };
    // Each frame is 5 bytes and the whole buffer 12. Taking b cuts 10 bytes whether or not a was
    // taken, so a frame left ahead of a taken one is gone. Taking only a cuts 5 and leaves 7, with
    // b offered again on the next pass.
    for (const auto& c : cases) {
        FrameReassembler r(kConcatFraming);
        r.append(cat({a, b, {0x01, 0x02}}));
        size_t i = 0;
        run_pass(r, [&](const Bytes&) { return c.answers.at(i++); });
        EXPECT_EQ(r.size(), c.remaining) << c.name;
        EXPECT_EQ(run_pass(r, [](const Bytes&) { return false; }).offered.size(), c.offered_next_pass) << c.name;
    }
}

TEST(FrameReassembler, TrailingHeaderStaysForTheNextPass) {
    FrameReassembler r(kConcatFraming);
    r.append(Bytes{0x01, 0x02, 0x55});
    run_pass(r, kAcceptAll);
    EXPECT_EQ(r.size(), 3u);
    const Bytes f = concat_frame({0x10, 7, 7});
    // The frame is sent without its first byte; the 0x55 kept from the earlier pass serves as its
    // header.
    r.append(std::span(f).subspan(1));
    auto run = run_pass(r, kAcceptAll);
    ASSERT_EQ(run.offered.size(), 1u);
    EXPECT_TRUE(r.empty());
}

TEST(FrameReassembler, OverflowClearsOnlyWithoutAnyCutAndOnlyPastTheLimit) {
    const size_t limit = 64;
    // Exactly at the limit: kept.
    FrameReassembler r(kConcatFraming, limit);
    r.append(Bytes(limit, 0x00));
    EXPECT_FALSE(r.over_limit());
    EXPECT_EQ(run_pass(r, kAcceptAll).end, FrameReassembler::PassEnd::Kept);
    EXPECT_EQ(r.size(), limit);
    // One byte more: cleared.
    r.append(Bytes{0x00});
    EXPECT_EQ(run_pass(r, kAcceptAll).end, FrameReassembler::PassEnd::Cleared);
    EXPECT_TRUE(r.empty());
    // Valid frames left unaccepted still count as no cut.
    const Bytes f = concat_frame({0x10, 1, 2, 3, 4, 5, 6, 7});
    while (r.size() <= limit) r.append(f);
    EXPECT_EQ(run_pass(r, [](const Bytes&) { return false; }).end, FrameReassembler::PassEnd::Cleared);
    // A pass that cuts early never clears, even with more than the limit behind the cut.
    r.append(f);
    r.append(Bytes(limit + 10, 0x00));
    bool first = true;
    // std::exchange returns true once, so the frame at the front is taken. The 74 zeros behind it
    // exceed the limit of 64 yet survive, because the limit is applied only in a pass without a
    // cut.
    auto run = run_pass(r, [&](const Bytes&) { return std::exchange(first, false); });
    EXPECT_EQ(run.end, FrameReassembler::PassEnd::Cut);
    EXPECT_EQ(r.size(), limit + 10);
}

// Other threads read the size without the owner's lock; it must follow every change.
TEST(FrameReassembler, PublishedSizeFollowsAppendsCutsAndClears) {
    const size_t limit = 64;
    FrameReassembler r(kConcatFraming, limit);
    const Bytes f = concat_frame({0x10, 1, 2});
    r.append(cat({f, {0x55}}));
    EXPECT_EQ(r.published_size(), f.size() + 1);
    run_pass(r, kAcceptAll);
    EXPECT_EQ(r.published_size(), 1u);
    // The kept 0x55 now reads a length of 0 and starts no frame; with 64 zeros behind it the
    // buffer holds 65 bytes, one past the limit.
    r.append(Bytes(limit, 0x00));
    EXPECT_EQ(run_pass(r, kAcceptAll).end, FrameReassembler::PassEnd::Cleared);
    EXPECT_EQ(r.published_size(), 0u);
    r.append(Bytes(3, 0x00));
    r.clear();
    EXPECT_EQ(r.published_size(), 0u);
}

TEST(FrameReassembler, FalseHeaderInsideALeftPayloadIsExaminedAsAHeader) {
    // The left frame's payload hides a complete inner frame.
    const Bytes inner = concat_frame({0x10, 0x42});
    Bytes outer_payload = cat({{0x10}, inner});
    const Bytes outer = concat_frame(outer_payload);
    FrameReassembler r(kConcatFraming);
    r.append(outer);
    std::vector<Bytes> seen;
    // Leaving the outer frame moves the scan on by one byte, not past the whole frame, which is
    // how the inner header at index 3 is reached. Taking the inner frame cuts through index 7 of
    // the nine bytes.
    run_pass(r, [&](const Bytes& p) {
        seen.push_back(p);
        return p.size() == 2;  // only the inner frame is taken
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Bytes{0x10, 0x42}));
    EXPECT_EQ(r.size(), 1u);  // the outer frame's check byte
}

TEST(FrameReassembler, NoiseIsNotRescannedOnLaterPasses) {
    FrameReassembler r(kConcatFraming);
    // Headers with large lengths never complete; plain noise settles at once.
    Bytes noise;
    // Lengths 1 and 0 are too short whatever arrives later, so the first pass can settle each of
    // these headers for good.
    for (int i = 0; i < 4000; ++i) noise.insert(noise.end(), {0x55, 0x01, 0x55, 0x00, 0x13});
    r.append(noise);
    run_pass(r, kAcceptAll);
    // This pass is begun only to read where it would start. An index of 20000 means none of the
    // noise is looked at again.
    EXPECT_EQ(r.begin_pass().index, noise.size());
    // An incomplete frame keeps the pass start at its header until it completes.
    const Bytes f = concat_frame(Bytes(40, 0x10));
    r.append(std::span(f).first(10));
    run_pass(r, kAcceptAll);
    EXPECT_EQ(r.begin_pass().index, noise.size());
    r.append(std::span(f).subspan(10));
    auto run = run_pass(r, kAcceptAll);
    EXPECT_EQ(run.offered.size(), 1u);
    EXPECT_TRUE(r.empty());
}

// A frame nobody takes stays at the front while a long stream arrives behind it in small
// notifications, every byte of it a header with a complete (wrong) check: each byte is
// checked once over all the passes, not once per pass.
TEST(FrameReassembler, FrameLeftAtTheFrontDoesNotMakeLaterPassesRecheckTheStream) {
    for (const FrameFormat format : {kConcatFraming, kUniversalFraming}) {
        FrameReassembler r(format);
        r.append(format.check_size == 1 ? concat_frame({0x10, 0x01}) : universal_frame({0x10, 0x01}));
        size_t offered = 0;
        const size_t chunks = 256;
        for (size_t c = 0; c < chunks; ++c) {
            Bytes noise;
            // Each 0x55 announces 16 payload bytes, which are soon buffered in full, so its check
            // has to be computed and refused. A chunk adds 32 such headers in 64 bytes.
            for (int i = 0; i < 32; ++i) noise.insert(noise.end(), {0x55, 0x10});
            r.append(noise);
            offered += run_pass(r, [](const Bytes&) { return false; }).offered.size();
        }
        EXPECT_EQ(offered, chunks) << "the left frame is offered again on every pass";
        EXPECT_EQ(r.size(), 4u + format.check_size + chunks * 64);
        // One check per header that ever had its whole frame buffered, plus the left frame.
        EXPECT_LE(r.checks_computed(), 1 + chunks * 32);
    }
}

// The scanner as the framing describes it: every pass from byte 0.
struct LiteralScanner {
    FrameFormat fmt;
    size_t limit;
    Bytes buf;
    // Nothing but `buf`, which the caller fills directly, is remembered between passes. Starting
    // at byte 0 makes a frame left earlier come up again each time.
    std::vector<Offered> pass(const std::function<bool(const Bytes&)>& accept) {
        std::vector<Offered> offered;
        size_t index = 0;
        // Index of the last byte of the last taken frame, or -1. The shortest frame at index 0
        // already ends at 4 or later, so the `> 0` test below holds for every cut.
        long last_cut = -1;
        const size_t size = buf.size();
        while (index < size) {
            const uint8_t h = buf[index];
            const bool hdr = h == fmt.data_header || (fmt.response_header >= 0 && h == fmt.response_header);
            if (!hdr) { ++index; continue; }
            if (index + 1 >= size) { index = size; continue; }
            const size_t n = buf[index + 1];
            // The sum is the index of the frame's last byte, which must lie inside the buffer: n =
            // 9 with a one-byte check needs 12 bytes. A header still waiting for bytes is stepped
            // past here and seen again next pass, unless a cut or clear removes it.
            if (n < 2 || index + n + 1 + fmt.check_size >= size) { ++index; continue; }
            Bytes payload(buf.begin() + index + 2, buf.begin() + index + 2 + n);
            bool ok;
            if (fmt.check_size == 1) ok = calc_crc8(payload) == buf[index + n + 2];
            else ok = crc16_cal(payload, long(n)) == (buf[index + n + 2] | (buf[index + n + 3] << 8));
            if (!ok) { ++index; continue; }
            const bool response = h != fmt.data_header;
            offered.push_back({response ? FrameType::Response : FrameType::Data, payload});
            if (response || accept(payload)) {
                last_cut = long(index + n + 1 + fmt.check_size);
                index += n + 2 + fmt.check_size;
            } else {
                ++index;
            }
        }
        // The + 1 makes the cut include the frame's last byte: a last_cut of 11 erases 12 bytes.
        if (last_cut > 0) buf.erase(buf.begin(), buf.begin() + last_cut + 1);
        else if (buf.size() > limit) buf.clear();
        return offered;
    }
};

TEST(FrameReassembler, SameResultsAsTheLiteralScannerOnRandomStreams) {
    for (const FrameFormat fmt : {kConcatFraming, kUniversalFraming}) {
        // The standard fixes the output of mt19937, and plain % is used on it, so each run sees
        // the same streams and a failing round can be repeated.
        std::mt19937 rng(1234);
        FrameReassembler fast(fmt, 512);
        LiteralScanner slow{fmt, 512, {}};
        for (int round = 0; round < 3000; ++round) {
            Bytes chunk;
            const int pieces = rng() % 4;
            for (int p = 0; p < pieces; ++p) {
                switch (rng() % 4) {
                    case 0: chunk.push_back(static_cast<uint8_t>(rng())); break;
                    // A bare header with a length of 0 to 39 and no body claims whatever arrives
                    // next as its payload.
                    case 1: chunk.insert(chunk.end(), {fmt.data_header, static_cast<uint8_t>(rng() % 40)}); break;
                    default: {
                        Bytes payload(2 + rng() % 30);
                        // Roughly a third of the payload bytes are forced to 0x55, so left and
                        // damaged frames are full of false headers.
                        for (auto& b : payload) b = static_cast<uint8_t>(rng() % 3 ? rng() : 0x55);
                        const bool resp = fmt.response_header >= 0 && rng() % 5 == 0;
                        Bytes f{resp ? uint8_t(0xAA) : fmt.data_header, static_cast<uint8_t>(payload.size())};
                        f.insert(f.end(), payload.begin(), payload.end());
                        if (fmt.check_size == 1) {
                            f.push_back(calc_crc8(payload));
                        } else {
                            const uint16_t c = crc16_cal(payload, long(payload.size()));
                            f.insert(f.end(), {uint8_t(c & 0xFF), uint8_t(c >> 8)});
                        }
                        if (rng() % 7 == 0) f[rng() % f.size()] ^= 0x01;  // corruption
                        chunk.insert(chunk.end(), f.begin(), f.end());
                    }
                }
            }
            // Deterministic accept decisions from the payload, so both see the same answers.
            auto accept = [&](const Bytes& p) { return (p[0] + round / 50) % 3 != 0; };
            fast.append(chunk);
            slow.buf.insert(slow.buf.end(), chunk.begin(), chunk.end());
            // The accept rule shifts every 50 rounds: a payload starting with 0 is left in rounds
            // 0 to 49 and accepted in 50 to 99, so a frame left in the buffer can be taken by a
            // later pass.
            auto a = run_pass(fast, accept).offered;
            auto b = slow.pass(accept);
            ASSERT_EQ(a.size(), b.size()) << "round " << round;
            for (size_t i = 0; i < a.size(); ++i) {
                ASSERT_EQ(a[i].type, b[i].type);
                ASSERT_EQ(a[i].payload, b[i].payload) << "round " << round;
            }
            // The leftover bytes show where cuts and clears fell. The test stops at the first
            // difference, since later rounds build on this buffer.
            ASSERT_EQ(Bytes(fast.bytes().begin(), fast.bytes().end()), slow.buf) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace sensor
