/*
 * Checks how a 1024-byte little-endian configuration block becomes an ordered JSON map. The tests
 * build blocks with a small writer that sets values at absolute offsets, run the decoder and
 * compare the map, so the offsets here pin the stored layout independently of the encoder. One
 * shared block with recognisable values serves as the good input; other cases alter it or start
 * from a nearly blank one. The last two tests go wider: one feeds the encoder's output back in,
 * the other finds the block inside a file of records.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_writer/bin_config.h"
#include "tests/capture/capture_writer/capture_test_support.h"

namespace {

using namespace capture_test;
using Json = nlohmann::ordered_json;

// A configuration payload assembled field by field at its offsets.
struct Payload {
    // Zero filling matters: whatever a test leaves unwritten decodes as 0, as empty text or as a
    // slot not in use, and text written by text() gets its terminator from here.
    Bytes b = Bytes(1024, 0);

    // The default magic lands as the bytes 42 43 46 47, the same ones the encoder test expects at
    // the start of a block.
    explicit Payload(std::uint32_t version, std::uint32_t magic = 0x47464342) {
        put(0, magic, 4);
        put(4, version, 4);
    }
    // Writes the low byte first whatever the host's byte order: put(216, 517, 2) stores 0x05 at
    // 216 and 0x02 at 217. Width may be at most 8, and at() throws if an offset leaves the block.
    Payload& put(std::size_t off, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.at(off + i) = std::uint8_t(v >> (8 * i));
        return *this;
    }
    // Copies the bytes without a terminator or a length check, so the caller must keep s within
    // its field. A text that fills the field exactly runs straight into the next one.
    Payload& text(std::size_t off, std::string_view s) {
        std::memcpy(b.data() + off, s.data(), s.size());
        return *this;
    }
    // Goes through the integer bit pattern so that doubles also end up low byte first.
    Payload& real(std::size_t off, double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return put(off, bits, 8);
    }
    // One per-kind slot with its two "in use" fields and a few recognisable values.
    Payload& slot(std::size_t i, std::uint8_t type_index, std::uint8_t channels, std::uint16_t samples) {
        // Slots are 48 bytes each and start at 288: slot 5 begins at 288 + 240 = 528, and the
        // fourteenth ends at 960.
        const std::size_t s = 288 + 48 * i;
        // 0xFFFFFFFE is the signed 32-bit value -2 and comes back as signal_kind, while the
        // all-ones mask must come back as a large unsigned number.
        real(s, 250.0).real(s + 8, 0.5).put(s + 16, UINT64_MAX, 8).put(s + 24, 0xFFFFFFFE, 4);
        put(s + 28, type_index, 1).put(s + 29, channels, 1).put(s + 30, 2, 1).put(s + 31, 24, 1);
        put(s + 32, 2, 1).put(s + 36, samples, 2).put(s + 38, 1, 2);
        return *this;
    }
    Payload& head() {
        text(8, "AA:BB:CC:DD:EE:FF").text(56, "Sensor");
        // The flag at 28 is stored as 2 and still has to decode to true, so a comparison with 1
        // would fail the fixture.
        put(26, 0, 1).put(27, 1, 1).put(28, 2, 1).put(29, 2, 1);
        // All ones in the chip type and feature map fields decode to -1, because both are signed,
        // unlike the channel mask of a slot.
        put(32, 0xFFFFFFFF, 4).put(40, UINT64_MAX, 8).put(48, 5, 8);
        text(88, "Dev").text(120, "Model").text(152, "HW1").text(184, "FW2").put(216, 517, 2);
        return *this;
    }
};

std::optional<Json> decode(const Bytes& b) { return cw::decode_bin_config(b); }

// A fragment without braces that ends in a comma, so the test can join it with the device_info
// text. Its key order is part of what is checked.
const char* const HEAD_JSON =
    R"("version":3,"device_mac":"AA:BB:CC:DD:EE:FF","device_name":"Sensor","chip_type":-1,)"
    R"("is_universal_stream":false,"feature_map":-1,"notify_data_flag":5,"is_new_emg":true,)"
    R"("is_contain_qat6":true,"ppg_model":2,)";
// The one slot of the fixture that counts as in use. resolution_signed stays the stored number 2
// and is not reduced to a flag.
const char* const SLOT_JSON =
    R"({"type_index":9,"signal_kind":-2,"sample_rate":250.0,"channel_count":3,"package_sample_count":16,)"
    R"("min_package_sample_count":1,"package_index_length":2,"resolution_bits":24,"resolution_signed":2,)"
    R"("channel_mask":18446744073709551615,"k":0.5})";

Payload version3_fixture() {
    Payload p(3);
    p.head();
    // One-byte counts start at 218 and two-byte rates at 231, both in kind order. Eeg is number 4,
    // giving 218 + 4 = 222 and 231 + 2 * 4 = 239; Imu is number 12, giving 230 and 255.
    p.put(222, 8, 1).put(239, 500, 2).put(230, 6, 1).put(255, 100, 2);  // Eeg and Imu
    p.slot(0, 0, 5, 0);   // no samples per package: not in use
    p.slot(1, 1, 0, 16);  // no channels: not in use
    p.slot(5, 9, 3, 16);  // stored index differs from its position: kept as stored
    return p;
}

TEST(CaptureConfigDecode, Version3FixtureDecodesToTheFullMapInKeyOrder) {
    const auto got = decode(version3_fixture().b);
    ASSERT_TRUE(got);
    const std::string expected =
        std::string("{") + HEAD_JSON +
        R"("device_info":{"DeviceName":"Dev","ModelName":"Model","HardwareVersion":"HW1","FirmwareVersion":"FW2",)"
        R"("MTUSize":517,"PpgChannelCount":0,"PpgSampleRate":0,"Spo2ChannelCount":0,"Spo2SampleRate":0,)"
        R"("ImpeChannelCount":0,"ImpeSampleRate":0,"EmgChannelCount":0,"EmgSampleRate":0,)"
        R"("EegChannelCount":8,"EegSampleRate":500,"EcgChannelCount":0,"EcgSampleRate":0,)"
        R"("AccChannelCount":0,"AccSampleRate":0,"GyroChannelCount":0,"GyroSampleRate":0,)"
        R"("BrthChannelCount":0,"BrthSampleRate":0,"MagAngleChannelCount":0,"MagAngleSampleRate":0,)"
        R"("EulerChannelCount":0,"EulerSampleRate":0,"QuatChannelCount":0,"QuatSampleRate":0,)"
        R"("ImuChannelCount":6,"ImuSampleRate":100},"signal_batchs":[)" +
        SLOT_JSON + "]}";
    // Comparing the dumped text covers key order and number form as well as values: 250.0 must
    // stay a floating-point number and 500 an integer.
    EXPECT_EQ(got->dump(), expected);
    // 31 keys are four texts, the MTU size, and a count and a rate for each of 13 kinds.
    EXPECT_EQ((*got)["device_info"].size(), 31u);
}

TEST(CaptureConfigDecode, Version2ReadsTwelveKindsWithRatesFromOffset230) {
    Payload p(2);
    p.head();
    p.put(222, 8, 1).put(238, 500, 2);  // Eeg: count 218 + 4, rate 230 + 2 * 4
    p.put(229, 4, 1).put(252, 50, 2);   // Quat: count 218 + 11, rate 230 + 2 * 11
    // With twelve kinds the rates end at 253, so these bytes belong to nothing. Read with the
    // version 3 layout they would spill into the Quat and Imu rates.
    p.put(254, 0xFFFF, 2);              // reserved in this version
    p.slot(2, 2, 3, 16);
    const auto got = decode(p.b);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["version"], 2);
    const Json& info = (*got)["device_info"];
    // Two fewer than in version 3: 5 + 2 * 12 = 29, as the Imu pair is left out rather than
    // reported as zero.
    EXPECT_EQ(info.size(), 29u);
    EXPECT_FALSE(info.contains("ImuChannelCount"));
    EXPECT_FALSE(info.contains("ImuSampleRate"));
    EXPECT_EQ(info["EegChannelCount"], 8);
    EXPECT_EQ(info["EegSampleRate"], 500);
    EXPECT_EQ(info["QuatChannelCount"], 4);
    EXPECT_EQ(info["QuatSampleRate"], 50);
    // The map keeps insertion order, so the last key shows that nothing was appended after the
    // twelfth kind.
    EXPECT_EQ(std::prev(info.end()).key(), "QuatSampleRate");
    EXPECT_EQ((*got)["signal_batchs"].size(), 1u);
}

TEST(CaptureConfigDecode, LengthMagicAndVersionChecks) {
    // Created before the first decode, so that the silence of the early rejections can be checked
    // as well as the later warnings.
    LogCapture log;
    const Payload good = version3_fixture();
    EXPECT_FALSE(decode(Bytes(good.b.begin(), good.b.end() - 1)));  // 1023 bytes

    Bytes longer = good.b;
    // Bytes past the first 1024 must not influence the result.
    longer.resize(1100, 0xAB);
    EXPECT_EQ(decode(longer), decode(good.b));

    Payload big_endian_magic(3, 0x42434647);
    EXPECT_FALSE(decode(big_endian_magic.b));
    // Magic and version are both wrong here, and the empty log below shows that the magic is
    // judged first: a block that isn't a configuration gives no version warning.
    Payload wrong_magic_bad_version(99, 0);
    EXPECT_FALSE(decode(wrong_magic_bad_version.b));
    EXPECT_TRUE(log.lines().empty());

    // These blocks carry the right magic, so the version alone turns them down, with one warning
    // for each of the three.
    for (const std::uint32_t v : {0u, 1u, 4u}) EXPECT_FALSE(decode(Payload(v).b)) << v;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& [level, _] : lines) EXPECT_EQ(level, LogCapture::Level::Warning);
    EXPECT_EQ(lines[2].second, "不支持的 bin 配置版本: 4（当前支持: [2, 3]）");
}

TEST(CaptureConfigDecode, ReservedBytesAreIgnored) {
    Payload noisy = version3_fixture();
    // The gaps on either side of the chip type field at 32 to 35.
    for (std::size_t off : {30, 31, 36, 37, 38, 39}) noisy.b[off] = 0xA5;
    // 257 is the first byte after the Imu rate, and the slots begin at 288.
    for (std::size_t off = 257; off < 288; ++off) noisy.b[off] = 0xA5;
    // Covers the unused slots too: noise in their padding must not make an empty slot appear in
    // the list.
    for (std::size_t slot = 0; slot < 14; ++slot) {
        const std::size_t s = 288 + 48 * slot;
        for (std::size_t off : {33, 34, 35, 40, 41, 47}) noisy.b[s + off] = 0xA5;
    }
    for (std::size_t off = 960; off < 1024; ++off) noisy.b[off] = 0xA5;
    EXPECT_EQ(decode(noisy.b)->dump(), decode(version3_fixture().b)->dump());
}

TEST(CaptureConfigDecode, EmptySlotsGiveAnEmptyListAndACompleteMap) {
    const auto got = decode(Payload(3).b);
    ASSERT_TRUE(got);
    // Every head key is present even for a blank block: ten scalars and texts, then device_info
    // and signal_batchs.
    EXPECT_EQ(got->size(), 12u);
    EXPECT_EQ((*got)["signal_batchs"], Json::array());
    // The decoder reports the stored 0. The -1 for "no chip type" comes from the encoder, which
    // writes it when the key is missing.
    EXPECT_EQ((*got)["chip_type"], 0);
    EXPECT_EQ((*got)["device_mac"], "");
}

TEST(CaptureConfigDecode, TextFieldsStopAtZeroAndReplaceInvalidUtf8) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string stored;  // at most 32 bytes, written at the device_name field
        std::string decoded;
    };
    // Strings with an inner zero need an explicit length, or construction would stop at that zero.
    // The replacement count follows maximal subparts: E4 B8 is a valid start and gives one U+FFFD,
    // whereas ED cannot be followed by A0, so each of those three bytes gives its own. The split
    // literal keeps "b" from being read as part of the hex escape.
    const Case cases[] = {
        {std::string(32, 'n'), std::string(32, 'n')},  // no terminator: the whole field
        {std::string("\0ab", 3), ""},
        {std::string("ab\0cd", 5), "ab"},
        {std::string(29, 'a') + "\xE4\xB8", std::string(29, 'a') + R},  // a three-byte char cut after two
        {"\xFF", R},
        {"a\xC0\xAF" "b", "a" + R + R + "b"},           // overlong: each byte its own subpart
        {"\xED\xA0\x80", R + R + R},                     // surrogate: three replacements
        {"\xF0\x9F\x98", R},                             // one maximal subpart
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                // valid euro sign stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoded);
        Payload p(3);
        // With 32 bytes of 'n' here and again at 88, a reader that ran past the first field would
        // return a longer name.
        p.text(56, c.stored);
        p.text(88, c.stored);
        const auto got = decode(p.b);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["device_name"], c.decoded);
        EXPECT_EQ((*got)["device_info"]["DeviceName"], c.decoded);
    }
}

TEST(CaptureConfigDecode, RoundTripsAnExportedMap) {
    Json exported = Json::parse(R"({
        "version": 1, "device_mac": "aa:bb:cc:dd:ee:01", "device_name": "Band", "chip_type": 2,
        "is_universal_stream": true, "is_new_emg": false, "is_contain_qat6": true,
        "feature_map": 123456789012, "notify_data_flag": 7, "ppg_model": 1,
        "device_info": {"DeviceName": "Band", "ModelName": "M", "HardwareVersion": "1", "FirmwareVersion": "2",
                        "MTUSize": 247, "EegChannelCount": 8, "EegSampleRate": 250, "ConnInterval": 15},
        "signal_batchs": [
          {"type_index": 0, "signal_kind": 1, "sample_rate": 250.0, "channel_count": 8, "package_sample_count": 10,
           "min_package_sample_count": 1, "package_index_length": 2, "resolution_bits": 24,
           "resolution_signed": true, "channel_mask": 255, "k": 0.022351741790771484},
          {"type_index": 2, "signal_kind": 3, "sample_rate": 50.0, "channel_count": 3, "package_sample_count": 2,
           "min_package_sample_count": 2, "package_index_length": 2, "resolution_bits": 16,
           "resolution_signed": true, "channel_mask": 255, "k": 0.00006103515625}]})");
    const auto enc = cw::encode_bin_config(exported);
    const auto got = cw::decode_bin_config(enc);
    ASSERT_TRUE(got);
    // The input says version 1, but the encoder writes its own format version.
    EXPECT_EQ((*got)["version"], 3);
    EXPECT_EQ((*got)["device_mac"], "AA:BB:CC:DD:EE:01");
    for (const char* key : {"device_name", "chip_type", "is_universal_stream", "is_new_emg", "is_contain_qat6",
                            "feature_map", "notify_data_flag", "ppg_model"})
        EXPECT_EQ((*got)[key], exported[key]) << key;
    EXPECT_EQ((*got)["device_info"]["MTUSize"], 247);
    // ConnInterval has no place in the block, so it is lost on the way.
    EXPECT_FALSE((*got)["device_info"].contains("ConnInterval"));
    ASSERT_EQ((*got)["signal_batchs"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The exported entries are in ascending type_index, 0 then 2, so they line up with the
        // decoded list by position.
        Json expected = exported["signal_batchs"][i];
        expected["resolution_signed"] = 1;  // stored as a number, not turned back into a flag
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ((*got)["signal_batchs"][i][it.key()], it.value()) << i << " " << it.key();
    }
}

// Adds nothing to TempDir; TEST_F takes the suite name from the class, so the file tests get a
// suite of their own.
class CaptureConfigFile : public TempDir {};

TEST_F(CaptureConfigFile, ReadsOnlyTheFirstConfigurationRecord) {
    const Bytes good = version3_fixture().b;
    // The first argument is the record kind. Only kind 1 carries a configuration, so the reader
    // has to pass over the header and data records before it.
    const Bytes header = record_bytes(3, 1, header_payload(0, 0));
    const Bytes data = record_bytes(2, 2, {1, 2, 3});

    write_file(path("ok.bin"), concat({header, data, record_bytes(1, 3, good)}));
    const auto found = cw::read_bin_config(path("ok.bin"));
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["device_name"], "Sensor");

    EXPECT_FALSE(cw::read_bin_config(path("missing.bin")));

    write_file(path("nocfg.bin"), concat({header, data}));
    EXPECT_FALSE(cw::read_bin_config(path("nocfg.bin")));

    // The first configuration record decides: when its block has the wrong magic the result is
    // empty, although a good one follows.
    write_file(path("firstbad.bin"), concat({header, record_bytes(1, 3, Payload(3, 0x42434647).b),
                                             record_bytes(1, 4, good)}));
    EXPECT_FALSE(cw::read_bin_config(path("firstbad.bin")));

    // One byte short of a complete record is enough for the configuration to be refused.
    const Bytes cfg = record_bytes(1, 3, good);
    write_file(path("cut.bin"), concat({header, Bytes(cfg.begin(), cfg.end() - 1)}));
    EXPECT_FALSE(cw::read_bin_config(path("cut.bin")));
}

}  // namespace
