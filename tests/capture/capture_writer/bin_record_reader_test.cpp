/*
 * Checks how recordings are read back, in sequence and by offset. The tests lay out raw record
 * bytes themselves, without the writer, and compare the decoded records. Reading in sequence ends
 * quietly at a cut or an oversized length, whereas a file that cannot be opened is reported by an
 * exception. The precise variant folds a timestamp record into the record after it, and the read
 * by offset returns nothing where no whole record fits.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "tests/capture/capture_writer/capture_test_support.h"

namespace {

using namespace capture_test;
using cw::BinRecord;

class CaptureReader : public TempDir {
protected:
    std::vector<BinRecord> read_all(const std::string& p) {
        std::vector<BinRecord> out;
        for (const BinRecord& r : cw::iter_bin_records(p)) out.push_back(r);
        return out;
    }
};

// A record takes 13 bytes plus its payload, so in a file of REC_A and REC_B the second starts at
// 16 and the file ends at 36; the cuts and offsets below rely on this. `A` and `B` are the same
// records in decoded form.
const Bytes REC_A = record_bytes(0x02, 1000, bytes_of("abc"));        // 16 bytes
const Bytes REC_B = record_bytes(0x06, 2000, bytes_of("connect"));    // 20 bytes
const BinRecord A{0x02, 1000, bytes_of("abc")};
const BinRecord B{0x06, 2000, bytes_of("connect")};

TEST_F(CaptureReader, EmptyFileAndZeroLengthRecord) {
    write_file(path("empty.bin"), {});
    EXPECT_TRUE(read_all(path("empty.bin")).empty());

    // A record of length 0 is complete after its 13 leading bytes, even at the very end of the
    // file.
    write_file(path("zero.bin"), record_bytes(0x06, 7, {}));
    const auto recs = read_all(path("zero.bin"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], (BinRecord{0x06, 7, {}}));
}

// A file cut anywhere yields exactly the complete records before the cut, quietly.
TEST_F(CaptureReader, StopsQuietlyAtTruncation) {
    const Bytes full = concat({REC_A, REC_B});
    struct Case {
        std::size_t cut;
        std::vector<BinRecord> expected;
    };
    // The cuts fall on both sides of the borders where a decision changes: 12 and 13 around the
    // end of the first head, 15 and 16 around the end of the first record.
    const Case cases[] = {
        {0, {}},
        {1, {}},                              // one byte into the first header
        {12, {}},                             // header one byte short
        {13, {}},                             // header complete, payload missing
        {15, {}},                             // payload one byte short
        {16, {A}},                            // exactly the first record
        {16 + 1, {A}},                        // second header cut after its type byte
        {16 + 12, {A}},
        {16 + 13 + 6, {A}},                   // second payload one byte short
        {full.size(), {A, B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.cut));
        write_file(path("cut.bin"), Bytes(full.begin(), full.begin() + std::ptrdiff_t(c.cut)));
        EXPECT_EQ(read_all(path("cut.bin")), c.expected);
    }
}

// Records of every size, some larger than any read buffer, follow each other over many
// large reads: each comes back whole, its bytes in order, and a cut inside the last ends
// the sequence quietly.
TEST_F(CaptureReader, RecordsAcrossManyReadsComeBackWhole) {
    std::vector<BinRecord> expected;
    Bytes file;
    std::uint8_t next_byte = 0;
    for (std::size_t i = 0; file.size() < (3u << 20); ++i) {
        // Every seventh record, from index 3 on, carries 700 KiB plus `i` bytes; the others stay
        // below 1000. The loop ends after index 31, itself a large one (31 % 7 = 3), which takes
        // the file past 3 MiB.
        const std::size_t length = i % 7 == 3 ? (700u << 10) + i : (i * 37) % 1000;
        Bytes payload(length);
        // The counter wraps at 256 and runs on from record to record, so a lost or repeated byte
        // shifts everything behind it.
        for (auto& b : payload) b = next_byte++;
        expected.push_back(BinRecord{static_cast<std::uint8_t>(i), i, payload});
        const Bytes rec = record_bytes(static_cast<std::uint8_t>(i), i, payload);
        file.insert(file.end(), rec.begin(), rec.end());
    }
    write_file(path("many.bin"), file);
    EXPECT_EQ(read_all(path("many.bin")), expected);

    // The byte cut off belongs to the 716831-byte payload of record 31, so that record alone must
    // vanish.
    file.resize(file.size() - 1);
    expected.pop_back();
    write_file(path("many.bin"), file);
    EXPECT_EQ(read_all(path("many.bin")), expected);
}

TEST_F(CaptureReader, PassesEveryTypeCodeThroughUnchanged) {
    const std::uint64_t max_ts = UINT64_MAX;
    // The plain sequence gives type 7 no special meaning: even with a one-byte payload it comes
    // back as an ordinary record.
    write_file(path("types.bin"),
               concat({record_bytes(0x00, 1, {1}), record_bytes(0x07, 2, {2}), record_bytes(0x08, 3, {}),
                       record_bytes(0xFF, max_ts, {4, 5})}));
    const std::vector<BinRecord> expected{{0x00, 1, {1}}, {0x07, 2, {2}}, {0x08, 3, {}}, {0xFF, max_ts, {4, 5}}};
    EXPECT_EQ(read_all(path("types.bin")), expected);
}

TEST_F(CaptureReader, AcceptsMaximumLengthAndRefusesOneMore) {
    // Exactly the limit, bytes present: read, and reading continues after it.
    {
        Bytes head;
        head.push_back(0x02);
        append_le(head, 5, 8);
        append_le(head, cw::MAX_RECORD_LENGTH, 4);
        write_file(path("max.bin"), head);
        // Growing the file supplies a zero-filled payload of the full length without building it
        // in memory.
        std::filesystem::resize_file(path("max.bin"), head.size() + cw::MAX_RECORD_LENGTH);
        // The temporary stream closes at the end of the statement, so REC_A is in the file before
        // the reader asks for it.
        std::ofstream(path("max.bin"), std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(REC_A.data()), std::streamsize(REC_A.size()));
        cw::BinRecordReader reader(path("max.bin"));
        const auto big = reader.next();
        ASSERT_TRUE(big);
        EXPECT_EQ(big->payload.size(), cw::MAX_RECORD_LENGTH);
        EXPECT_EQ(reader.next(), std::optional<BinRecord>(A));
        EXPECT_FALSE(reader.next());
    }
    // Over the limit: the sequence ends there, even though a valid record follows.
    for (const std::uint32_t length : {cw::MAX_RECORD_LENGTH + 1, std::uint32_t(UINT32_MAX)}) {
        Bytes head;
        head.push_back(0x02);
        append_le(head, 5, 8);
        append_le(head, length, 4);
        write_file(path("over.bin"), concat({REC_A, head, REC_B}));
        EXPECT_EQ(read_all(path("over.bin")), std::vector<BinRecord>{A}) << length;
    }
}

TEST_F(CaptureReader, OpensLazilyAndReportsOpenFailureOnFirstRequest) {
    cw::BinRecordReader reader(path("missing.bin"));  // no file access yet
    write_file(path("missing.bin"), REC_A);               // appears before the first request
    EXPECT_EQ(reader.next(), std::optional<BinRecord>(A));

    // Construction stands outside the try block: the error has to come from next(), carrying the
    // system's error code.
    cw::BinRecordReader absent(path("nowhere.bin"));
    try {
        absent.next();
        FAIL() << "expected an open failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(absent.next());  // an ended reader produces nothing more
}

TEST_F(CaptureReader, PreciseReaderAttachesTimestampToTheFollowingRecordOnly) {
    // A precise timestamp payload is 8 bytes long; `bad` has 7 and must be ignored, not read as a
    // number.
    const Bytes p7 = precise_payload(777), p8 = precise_payload(888), bad = Bytes(7, 0x11);
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::pair<int, std::optional<std::uint64_t>>> expected;  // (type, perf_ns)
    };
    // Timestamp records are not returned themselves; their value waits for the next record. 777
    // followed by 888 leaves 888, but a malformed second one leaves 777 waiting. Once used the
    // value is cleared, so REC_B behind REC_A gets none.
    const Case cases[] = {
        {"pair", concat({record_bytes(7, 1, p7), REC_A}), {{2, 777}}},
        {"alone", REC_A, {{2, std::nullopt}}},
        {"malformed", concat({record_bytes(7, 1, bad), REC_A}), {{2, std::nullopt}}},
        {"last of two wins", concat({record_bytes(7, 1, p7), record_bytes(7, 1, p8), REC_A}), {{2, 888}}},
        {"malformed keeps earlier", concat({record_bytes(7, 1, p7), record_bytes(7, 1, bad), REC_A}), {{2, 777}}},
        {"dangling at end", concat({REC_A, record_bytes(7, 1, p7)}), {{2, std::nullopt}}},
        {"any following type", concat({record_bytes(7, 1, p7), record_bytes(3, 1, header_payload(0, 0))}), {{3, 777}}},
        {"no carry-over", concat({record_bytes(7, 1, p7), REC_A, REC_B}), {{2, 777}, {6, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("precise.bin"), c.file);
        std::vector<std::pair<int, std::optional<std::uint64_t>>> got;
        for (const auto& r : cw::iter_bin_records_precise(path("precise.bin")))
            got.emplace_back(r.record_type, r.perf_ns);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(CaptureReader, ReadAtOffset) {
    write_file(path("at.bin"), concat({REC_A, REC_B}));
    std::ifstream f(path("at.bin"), std::ios::binary);

    EXPECT_EQ(cw::read_bin_record_at(f, 16), std::optional<BinRecord>(B));
    EXPECT_EQ(f.tellg(), std::streampos(36));  // just past the record read
    EXPECT_EQ(cw::read_bin_record_at(f, 0), std::optional<BinRecord>(A));  // works again after EOF

    // Refused are a negative offset, the end itself (36), a point past it, and 30, from where 6
    // bytes remain while a record needs 13 for its head.
    for (const std::int64_t bad : {std::int64_t(-1), std::int64_t(36), std::int64_t(1000), std::int64_t(30)})
        EXPECT_FALSE(cw::read_bin_record_at(f, bad)) << bad;

    // A closed stream gives an empty result, not an exception.
    f.close();
    EXPECT_FALSE(cw::read_bin_record_at(f, 0));

    std::ifstream empty_file;
    write_file(path("empty.bin"), {});
    empty_file.open(path("empty.bin"), std::ios::binary);
    EXPECT_FALSE(cw::read_bin_record_at(empty_file, 0));
}

TEST_F(CaptureReader, ReadAtRefusesOversizedLength) {
    Bytes head{0x02};
    append_le(head, 1, 8);
    append_le(head, cw::MAX_RECORD_LENGTH + 1, 4);
    // The head claims one byte more than the limit allows, so no record comes back. The in-memory
    // stream also shows that reading by offset is not tied to files.
    std::istringstream in(std::string(head.begin(), head.end()) + std::string(64, 'x'));
    EXPECT_FALSE(cw::read_bin_record_at(in, 0));
}

}  // namespace
