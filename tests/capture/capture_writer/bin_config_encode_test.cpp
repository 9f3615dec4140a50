/*
 * Checks the opposite direction: how a loosely typed JSON map is turned into the fixed 1024-byte
 * block. Most tests build a map with a single key, encode it and read the raw bytes back at fixed
 * offsets, so each rule for conversion, clamping or cutting is seen alone. Bad values are treated
 * differently by field: head integers fall back to 0 or clamp, entries without a usable index are
 * dropped, and invalid text or unusable floating-point values throw. Only the text test also runs
 * the decoder, to show that stored names survive another round.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_writer/bin_config.h"
#include "tests/capture/capture_writer/capture_test_support.h"

namespace {

using namespace capture_test;
using Json = nlohmann::ordered_json;

// Copies the encoder's result into Bytes so that whole blocks can be compared with hand-built
// ones.
Bytes enc(const Json& config) {
    const auto a = cw::encode_bin_config(config);
    return Bytes(a.begin(), a.end());
}

// Assembles the value low byte first, independently of the host; width may be at most 8. Signed
// fields come back as their unsigned bit pattern, so a 4-byte -2 reads as 0xFFFFFFFE.
std::uint64_t le_at(const Bytes& b, std::size_t off, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t(b.at(off + i)) << (8 * i);
    return v;
}

// The raw bytes of a char[size] field: its text up to the first zero, and a check
// that the rest of the field is zero.
std::string field_text(const Bytes& b, std::size_t off, std::size_t size) {
    std::string out;
    std::size_t i = 0;
    for (; i < size && b.at(off + i) != 0; ++i) out.push_back(char(b[off + i]));
    // Continues from where the text stopped, so leftovers behind the terminator are reported. A
    // text that fills the whole field leaves nothing to check.
    for (; i < size; ++i) EXPECT_EQ(b[off + i], 0) << "field at " << off << " not zero-filled at " << i;
    return out;
}

// Every key but this one is missing from the result, so all other fields take their defaults and a
// test sees the effect of one value.
Json with(const char* key, Json value) {
    Json m = Json::object();
    m[key] = std::move(value);
    return m;
}

TEST(CaptureConfigEncode, EmptyMapGivesMagicVersionAndChipTypeNone) {
    Bytes expected(1024, 0);
    const std::uint8_t head[] = {0x42, 0x43, 0x46, 0x47, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(expected.data(), head, sizeof head);
    // A missing chip_type is stored as -1, four bytes of FF at 32. It is the only default that
    // isn't zero.
    std::memset(expected.data() + 32, 0xFF, 4);
    EXPECT_EQ(enc(Json::object()), expected);
    // The map's own version key is not what is stored.
    EXPECT_EQ(enc(with("version", 7)), expected);
}

TEST(CaptureConfigEncode, RejectsWhatIsNotAMap) {
    // A wrong root type throws instead of quietly producing the default block.
    EXPECT_THROW(cw::encode_bin_config(Json::array()), std::invalid_argument);
    EXPECT_THROW(cw::encode_bin_config(Json("x")), std::invalid_argument);
}

TEST(CaptureConfigEncode, DeviceMacIsNormalisedOnlyWhenItHoldsTwelveHexDigits) {
    struct Case {
        Json mac;
        std::string stored;
    };
    // Only hex digits are counted, so separators and the leading "xx" drop out. With exactly
    // twelve left, the address is rebuilt in upper case with colons; any other count keeps the
    // text as given, limited to the 17 bytes that fit the 18-byte field before its terminator.
    const Case cases[] = {
        {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
        {"aabbccddeeff", "AA:BB:CC:DD:EE:FF"},
        {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
        {"xx12:34:56:78:9a:bc", "12:34:56:78:9A:BC"},
        {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee"},                  // 10 digits: unchanged
        {"aa:bb:cc:dd:ee:ff:00", "aa:bb:cc:dd:ee:ff"},         // 14 digits: unchanged, cut to 17 bytes
        {"12345678-1234-1234-1234-123456789abc", "12345678-1234-123"},  // a peripheral UUID
        {nullptr, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac.dump());
        EXPECT_EQ(field_text(enc(with("device_mac", c.mac)), 8, 18), c.stored);
    }
    // The separator goes between pairs only, so there is none at the end.
    EXPECT_EQ(cw::format_mac("aabbccddeeff", "x"), "AAXBBXCCXDDXEEXFF");
    EXPECT_EQ(cw::format_mac(""), "");
}

TEST(CaptureConfigEncode, TextsAreCutAtCharacterBoundariesAndStoredIndependently) {
    const std::string forty(40, 'n');
    // One byte of the 32 is kept for the terminator, which leaves 31 for text.
    EXPECT_EQ(field_text(enc(with("device_name", forty)), 56, 32), std::string(31, 'n'));

    // A character straddling the cut is left out whole; one that ends at the cut stays.
    struct Case {
        std::string text, stored;
    };
    // The limit is counted in bytes: 30 + 2 = 32 is one too many, so the whole two-byte character
    // goes, while 28 + 3 = 31 fits exactly. In the last case the four-byte character ends at 31
    // and just the "!" is lost.
    const Case cases[] = {
        {std::string(30, 'a') + "\xC3\xA9", std::string(30, 'a')},
        {std::string(29, 'a') + "\xE4\xB8\xAD", std::string(29, 'a')},
        {std::string(28, 'a') + "\xE4\xB8\xAD", std::string(28, 'a') + "\xE4\xB8\xAD"},
        {std::string(28, 'a') + "\xF0\x9F\x98\x80", std::string(28, 'a')},
        {std::string(27, 'a') + "\xF0\x9F\x98\x80!", std::string(27, 'a') + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(field_text(enc(with("device_name", c.text)), 56, 32), c.stored) << c.text;

    // What a capture stores decodes and encodes back to the same bytes in one round.
    Json named = with("device_name", std::string(30, 'a') + "\xC3\xA9");
    named["device_info"] = with("DeviceName", std::string(30, 'b') + "\xE4\xB8\xAD");
    const Bytes first = enc(named);
    const auto decoded = cw::decode_bin_config(first);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(enc(*decoded), first);

    for (const Json& empty : {Json(nullptr), Json("")})
        EXPECT_EQ(field_text(enc(with("device_name", empty)), 56, 32), "");

    // The two names have separate fields, at 56 and 88, and neither overrides the other.
    Json m = with("device_name", "outer");
    m["device_info"] = with("DeviceName", "inner");
    m["device_info"]["FirmwareVersion"] = 12;  // not text: stored as its digits
    const Bytes b = enc(m);
    EXPECT_EQ(field_text(b, 56, 32), "outer");
    EXPECT_EQ(field_text(b, 88, 32), "inner");
    EXPECT_EQ(field_text(b, 184, 32), "12");

    // The encoder refuses invalid UTF-8, whereas the decoder replaces it.
    EXPECT_THROW(enc(with("device_name", "bad \xED\xA0\x80 surrogate")), std::invalid_argument);
}

TEST(CaptureConfigEncode, HeadIntegersAreCoercedAndClamped) {
    struct Case {
        const char* key;
        Json value;
        std::size_t offset;
        int width;
        std::uint64_t stored;
    };
    const std::uint64_t ALL = UINT64_MAX;
    // Numbers are cut toward zero and then clamped to the field: -3.9 becomes -3, stored as
    // 0xFFFFFFFD. Texts must be whole decimal integers, with spaces around them allowed, so "1.5"
    // and "0x10" give 0. chip_type is signed 32-bit, ppg_model unsigned 8-bit, and the two 64-bit
    // fields are signed, which is why 2^63 stops at 0x7FFFFFFFFFFFFFFF.
    const Case cases[] = {
        {"chip_type", nullptr, 32, 4, 0},  // null fails its conversion: 0, not the missing-key -1
        {"chip_type", std::int64_t(1) << 40, 32, 4, 0x7FFFFFFF},
        {"chip_type", "abc", 32, 4, 0},
        {"chip_type", 3.9, 32, 4, 3},
        {"chip_type", -3.9, 32, 4, 0xFFFFFFFD},
        {"chip_type", " 7 ", 32, 4, 7},
        {"chip_type", true, 32, 4, 1},
        {"chip_type", "-12", 32, 4, 0xFFFFFFF4},
        {"chip_type", "1.5", 32, 4, 0},
        {"chip_type", "0x10", 32, 4, 0},
        {"chip_type", std::numeric_limits<double>::quiet_NaN(), 32, 4, 0},
        {"ppg_model", 300, 29, 1, 255},
        {"ppg_model", -5, 29, 1, 0},
        {"ppg_model", "1180591620717411303424", 29, 1, 255},  // 2^70: clamped, never wrapped
        {"feature_map", "18446744073709551616", 40, 8, 0x7FFFFFFFFFFFFFFF},  // 2^64
        {"feature_map", std::uint64_t(1) << 63, 40, 8, 0x7FFFFFFFFFFFFFFF},
        {"feature_map", -1, 40, 8, ALL},
        {"notify_data_flag", "-1180591620717411303424", 48, 8, 0x8000000000000000},  // -2^70
        {"notify_data_flag", -1.0e30, 48, 8, 0x8000000000000000},
    };
    for (const auto& c : cases) {
        // Names the key and value in a failure message, since all cases share one assertion.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        EXPECT_EQ(le_at(enc(with(c.key, c.value)), c.offset, c.width), c.stored);
    }
}

TEST(CaptureConfigEncode, HeadFlagsFollowTruthValues) {
    // Truth depends on being non-zero or non-empty, not on meaning: the text "no" and an array
    // holding 0 both set the flag.
    for (const Json& yes : {Json(true), Json(1), Json("no"), Json(0.5), Json::array({0})}) {
        const Bytes b = enc(with("is_new_emg", yes));
        EXPECT_EQ(b[27], 1) << yes.dump();
        // The neighbouring flags at 26 and 28 must stay clear, so a value written to the wrong
        // byte is noticed.
        EXPECT_EQ(b[26], 0);
        EXPECT_EQ(b[28], 0);
    }
    for (const Json& no : {Json(false), Json(0), Json(""), Json(nullptr), Json::array(), Json::object(), Json(0.0)})
        EXPECT_EQ(enc(with("is_new_emg", no))[27], 0) << no.dump();
    Json m = with("is_universal_stream", true);
    m["is_contain_qat6"] = true;
    const Bytes b = enc(m);
    EXPECT_EQ(b[26], 1);
    EXPECT_EQ(b[28], 1);
}

TEST(CaptureConfigEncode, DeviceInfoBlockOffsets) {
    Json info = Json::object();
    info["MTUSize"] = 517;
    // Does not fit one byte and is clamped to 255; wrapping would have stored 44.
    info["EegChannelCount"] = 300;
    // The fraction is dropped, not rounded, so 250 is stored.
    info["EegSampleRate"] = 250.7;
    info["PpgChannelCount"] = 2;
    info["QuatSampleRate"] = 100;
    const Bytes b = enc(with("device_info", info));
    // 517 is 0x0205, low byte first.
    EXPECT_EQ(b[216], 0x05);
    EXPECT_EQ(b[217], 0x02);
    EXPECT_EQ(b[222], 255);
    // The encoder writes the version 3 layout with rates from 231: Eeg, kind 4, is at 231 + 8 =
    // 239, and Quat, kind 11, at 231 + 22 = 253.
    EXPECT_EQ(le_at(b, 239, 2), 250u);
    EXPECT_EQ(b[218], 2);
    EXPECT_EQ(le_at(b, 253, 2), 100u);
    // Without Imu keys the Imu count (230) and rate (255, 256) stay zero.
    EXPECT_EQ(b[230], 0);
    EXPECT_EQ(le_at(b, 255, 2), 0u);

    Json imu = Json::object();
    imu["ImuChannelCount"] = 6;
    // Above the two-byte maximum, so 65535 is stored.
    imu["ImuSampleRate"] = 70000;
    const Bytes bi = enc(with("device_info", imu));
    EXPECT_EQ(bi[230], 6);
    EXPECT_EQ(le_at(bi, 255, 2), 65535u);
    for (std::size_t off = 257; off < 288; ++off) EXPECT_EQ(bi[off], 0) << off;
}

// Builds an entry with all eleven keys set to values that can be told apart in the bytes; 600
// needs both bytes of its field and -2 shows the sign. The index is a Json value so that tests can
// also pass texts, null or numbers out of range.
Json full_entry(Json type_index) {
    Json e = Json::object();
    e["type_index"] = std::move(type_index);
    e["signal_kind"] = -2;
    e["sample_rate"] = 250.5;
    e["channel_count"] = 8;
    e["package_sample_count"] = 600;
    e["min_package_sample_count"] = 2;
    e["package_index_length"] = 2;
    e["resolution_bits"] = 24;
    e["resolution_signed"] = true;
    e["channel_mask"] = 255;
    e["k"] = 0.5;
    return e;
}

TEST(CaptureConfigEncode, SlotLayout) {
    const Bytes b = enc(with("signal_batchs", Json::array({full_entry(3)})));
    // The slot follows from type_index and not from the place in the list: this entry is the first
    // and only one, yet it lands in slot 3.
    const std::size_t s = 288 + 48 * 3;  // 432
    double rate = 0, k = 0;
    // The doubles are read as integers first and then copied bit by bit, which keeps the check
    // independent of the host's byte order.
    const std::uint64_t rate_bits = le_at(b, s, 8), k_bits = le_at(b, s + 8, 8);
    std::memcpy(&rate, &rate_bits, 8);
    std::memcpy(&k, &k_bits, 8);
    EXPECT_EQ(rate, 250.5);
    EXPECT_EQ(k, 0.5);
    EXPECT_EQ(le_at(b, s + 16, 8), 255u);
    EXPECT_EQ(le_at(b, s + 24, 4), 0xFFFFFFFEu);
    EXPECT_EQ(b[460], 3);  // type_index
    EXPECT_EQ(b[s + 29], 8);
    EXPECT_EQ(b[s + 30], 2);
    EXPECT_EQ(b[s + 31], 24);
    EXPECT_EQ(b[s + 32], 1);
    EXPECT_EQ(le_at(b, s + 36, 2), 600u);
    EXPECT_EQ(le_at(b, s + 38, 2), 2u);
    // Everything outside slot 3 (past the head's chip type) is zero.
    for (std::size_t off = 288; off < 1024; ++off) {
        if (off < s || off >= s + 48) {
            // ASSERT ends the test at the first stray byte instead of reporting up to 688 of them.
            ASSERT_EQ(b[off], 0) << off;
        }
    }
}

TEST(CaptureConfigEncode, SlotPlacementAndSkipping) {
    const Bytes none = enc(Json::object());
    // Valid indexes are 0 to 13. A null or unreadable index drops the entry; it does not become 0
    // as in the head integers, which would overwrite slot 0.
    for (const Json& bad : {Json(14), Json(-1), Json("x"), Json(nullptr), Json(1e300)}) {
        Json e = full_entry(bad);
        // In an entry that is stored, a null rate throws, so this shows that the index is checked
        // before the other values are converted.
        e["sample_rate"] = nullptr;  // never converted, so it cannot fail the call
        EXPECT_EQ(enc(with("signal_batchs", Json::array({e}))), none) << bad.dump();
    }
    Json no_index = full_entry(0);
    no_index.erase("type_index");
    // List elements that aren't maps are passed over too, and the block equals that of an empty
    // map.
    EXPECT_EQ(enc(with("signal_batchs", Json::array({no_index, 5, "entry"}))), none);

    // The index is converted like other integers, so "3" and 3.9 both select slot 3. Byte 460 is
    // that slot's type_index, 432 + 28.
    for (const Json& three : {Json("3"), Json(3.9), Json(3)})
        EXPECT_EQ(enc(with("signal_batchs", Json::array({full_entry(three)})))[460], 3) << three.dump();

    Json first = full_entry(5), second = full_entry(5);
    second["channel_count"] = 4;
    // Two entries with the same index share a slot, and the later one wins: its channel count of 4
    // replaces the 8.
    EXPECT_EQ(enc(with("signal_batchs", Json::array({first, second})))[288 + 48 * 5 + 29], 4);
}

TEST(CaptureConfigEncode, SlotNumbers) {
    // Leaves out all keys but the index and the one under test. Missing keys are accepted, so a
    // throw further down comes from the value given and not from an absent sample_rate or k.
    auto slot0 = [](const char* key, Json v) {
        Json e = Json::object();
        e["type_index"] = 0;
        e[key] = std::move(v);
        return enc(with("signal_batchs", Json::array({e})));
    };
    double d = 0;
    for (const Json& rate : {Json("250"), Json("2.5e2"), Json(" 250 "), Json(250)}) {
        const std::uint64_t bits = le_at(slot0("sample_rate", rate), 288, 8);
        std::memcpy(&d, &bits, 8);
        EXPECT_EQ(d, 250.0) << rate.dump();
    }
    const std::uint64_t inf_bits = le_at(slot0("k", std::numeric_limits<double>::infinity()), 296, 8);
    std::memcpy(&d, &inf_bits, 8);
    EXPECT_TRUE(std::isinf(d));
    // Texts beyond the double range: too large is an infinity, too small rounds to a
    // zero of its sign, never the other way round.
    const double INF = std::numeric_limits<double>::infinity();
    // The whole value decides, not the exponent alone: "0.001e312" is 1e309 and overflows, and
    // "123456e-330" is about 1.2e-325 and rounds to zero. 4.9e-324 is the smallest positive double
    // and must survive.
    const std::pair<const char*, double> beyond[] = {
        {"1e400", INF}, {"-1e400", -INF}, {"1e-400", 0.0}, {"-1e-400", -0.0}, {"0.00001e-320", 0.0},
        {"123456e-330", 0.0}, {"0.001e312", INF}, {"4.9e-324", 4.9e-324}};
    for (const auto& [text, expected] : beyond) {
        const std::uint64_t bits = le_at(slot0("k", text), 296, 8);
        // Compares bit patterns because -0.0 == 0.0 would hide a lost sign.
        EXPECT_EQ(bits, std::bit_cast<std::uint64_t>(expected)) << text;
    }
    // Unlike the integer fields, these two have no fallback to 0: a present value that isn't a
    // number or numeric text fails the whole call.
    for (const char* key : {"sample_rate", "k"})
        for (const Json& bad : {Json(nullptr), Json("fast"), Json::array(), Json::object()})
            EXPECT_THROW(slot0(key, bad), std::invalid_argument) << key << " " << bad.dump();

    // The mask is unsigned, so -1 clamps to 0 and does not become all ones as it does in the
    // signed feature_map; 2^64 clamps to the maximum.
    EXPECT_EQ(le_at(slot0("channel_mask", -1), 304, 8), 0u);
    EXPECT_EQ(le_at(slot0("channel_mask", "18446744073709551616"), 304, 8), UINT64_MAX);
    EXPECT_EQ(slot0("resolution_signed", true)[320], 1);
}

}  // namespace
