/*
 * Checks what closing leaves in a recording: the header payload, written as zeros at opening, is
 * overwritten with the first and last data timestamps, and in an appended file the first header is
 * merged too. Each test drives a writer through a few records, closes or destroys it, and reads
 * the raw bytes back at fixed offsets. Later tests inject flush and seek faults, or hold the
 * flusher at a gate, to show that flush() and close() still return.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/capture/capture_writer/bin_record_writer.h"
#include "tests/capture/capture_writer/capture_test_support.h"

namespace {

using namespace capture_test;
using cw::BinRecordWriter;
using cw::BinRecordWriterOptions;

using Span = std::pair<std::uint64_t, std::uint64_t>;

// The fixed clock makes the header's own timestamp predictable, so whole files can be compared
// byte for byte.
BinRecordWriterOptions options(bool append = false, std::int64_t flush_interval = cw::DEFAULT_FLUSH_INTERVAL) {
    BinRecordWriterOptions o;
    o.append = append;
    o.flush_interval = flush_interval;
    o.clock_ms = [] { return FIXED_CLOCK_MS; };
    return o;
}

// A span is two 8-byte values, first then last. For a record at offset 0 the payload starts at 13:
// 1 type byte, 8 timestamp bytes and 4 length bytes.
Span span_at(const Bytes& file, std::size_t payload_offset) {
    return {u64_at(file, payload_offset), u64_at(file, payload_offset + 8)};
}

class CaptureClose : public TempDir {
protected:
    // Runs one recording with data records at `data_ts` and closes it.
    void record(const std::string& p, bool append, std::initializer_list<std::uint64_t> data_ts) {
        BinRecordWriter w(p, options(append));
        for (const auto ts : data_ts) w.write_record(cw::BIN_RECORD_DATA, Bytes{9}, ts);
        // 99999 lies past the data timestamps used here, so counting events would show up as a
        // span ending at 99999.
        w.write_record(cw::BIN_RECORD_EVENT, bytes_of("disconnect"), 99999);  // not a data record
        w.close();
    }
};

TEST_F(CaptureClose, NewFileHeaderGetsTheDataSpan) {
    record(path("a.bin"), false, {1000, 2000, 5000});
    EXPECT_EQ(span_at(read_file(path("a.bin")), 13), Span(1000, 5000));
    record(path("b.bin"), false, {});
    EXPECT_EQ(span_at(read_file(path("b.bin")), 13), Span(0, 0));
}

// The recording's own header gets its span; the first header of an appended file the
// merge of the stored span and the new one.
TEST_F(CaptureClose, AppendMergesIntoTheFirstHeader) {
    // `stored_first` and `stored_last` are what the existing file's first record carries before
    // the append; `first_type` decides whether that record counts as a header.
    struct Case {
        const char* name;
        std::uint8_t first_type;
        std::uint64_t stored_first, stored_last;
        std::vector<std::uint64_t> data;
        Span own, first;
    };
    // A merge takes the smaller first and the larger last: 12000..13000 with 10000..15000 gives
    // 10000..15000, while 2000..20000 keeps both its ends. A stored 0 means no span yet, otherwise
    // it would win every minimum.
    const Case cases[] = {
        {"spans grow", 3, 2000, 9000, {10000, 15000}, {10000, 15000}, {2000, 15000}},
        {"stored zero yields", 3, 0, 0, {10000, 15000}, {10000, 15000}, {10000, 15000}},
        {"no new data keeps stored", 3, 2000, 9000, {}, {0, 0}, {2000, 9000}},
        {"stored last stays larger", 3, 2000, 20000, {10000, 15000}, {10000, 15000}, {2000, 20000}},
        {"earlier new first wins", 3, 12000, 13000, {10000, 15000}, {10000, 15000}, {10000, 15000}},
        {"not a header first", 2, 2000, 9000, {10000, 15000}, {10000, 15000}, {2000, 9000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = path("merge.bin");
        // 29 bytes of header record plus 14 of data record make 43, so the appended header's
        // payload starts at 43 + 13 = 56.
        const Bytes existing = concat({record_bytes(c.first_type, 1, header_payload(c.stored_first, c.stored_last)),
                                       record_bytes(2, 2000, Bytes{1})});
        write_file(p, existing);
        {
            BinRecordWriter w(p, options(true));
            for (const auto ts : c.data) w.write_record(cw::BIN_RECORD_DATA, Bytes{9}, ts);
            w.close();
        }
        const Bytes file = read_file(p);
        EXPECT_EQ(span_at(file, existing.size() + 13), c.own);
        EXPECT_EQ(span_at(file, 13), c.first);
        EXPECT_EQ(Bytes(file.begin() + 29, file.begin() + std::ptrdiff_t(existing.size())),
                  Bytes(existing.begin() + 29, existing.end()));
    }
}

// An existing file too short to hold a header record must not be "merged" into: its
// offsets 13..28 belong to the records this writer appended.
TEST_F(CaptureClose, ShortExistingFileKeepsTheAppendedRecordsIntact) {
    for (const std::size_t size : {1u, 5u, 13u, 28u}) {
        SCOPED_TRACE(size);
        const auto p = path("short.bin");
        Bytes existing(size, 0x00);
        // Type byte 3 makes the fragment look like the start of a header, so the type alone cannot
        // rule out a merge; the size has to.
        existing[0] = 0x03;
        write_file(p, existing);
        {
            BinRecordWriter w(p, options(true));
            w.write_record(cw::BIN_RECORD_DATA, Bytes{7, 7}, 10000);
            w.write_record(cw::BIN_RECORD_DATA, Bytes{8, 8}, 15000);
            w.close();
        }
        // The span goes only into the header behind the fragment. With 28 old bytes, a merge at
        // 13..28 would already overwrite the type byte of that header.
        const Bytes expected = concat({existing, record_bytes(3, FIXED_CLOCK_MS, header_payload(10000, 15000)),
                                       record_bytes(2, 10000, Bytes{7, 7}), record_bytes(2, 15000, Bytes{8, 8})});
        EXPECT_EQ(read_file(p), expected);
    }
    // 29 bytes hold a whole header record: merged as usual.
    const auto p = path("exact.bin");
    write_file(p, record_bytes(3, 1, header_payload(2000, 9000)));
    record(p, true, {10000, 15000});
    EXPECT_EQ(span_at(read_file(p), 13), Span(2000, 15000));
}

TEST_F(CaptureClose, CloseIsFinalAndRepeatable) {
    const auto p = path("twice.bin");
    BinRecordWriter w(p, options());
    w.write_record(cw::BIN_RECORD_DATA, Bytes{1}, 3000);
    w.close();
    const Bytes after_first = read_file(p);
    w.close();
    w.flush();
    // A write after close is refused without an offset, yet it is not a failure: failed() stays
    // false, so callers must look at the result of the write itself.
    EXPECT_FALSE(w.write_data(Bytes{2}));
    EXPECT_EQ(read_file(p), after_first);
    EXPECT_FALSE(w.failed());
    EXPECT_FALSE(w.stats().open);
    EXPECT_EQ(w.stats().flush_requested, 0u);  // the late flush raised nothing
}

TEST_F(CaptureClose, DestroyingAnOpenWriterClosesTheRecording) {
    const auto p = path("scope.bin");
    {
        BinRecordWriter w(p, options());
        w.write_record(cw::BIN_RECORD_DATA, Bytes{1}, 4000);
    }
    EXPECT_EQ(span_at(read_file(p), 13), Span(4000, 4000));
}

TEST_F(CaptureClose, EveryFlushRunsAFullPass) {
    auto plan = std::make_shared<FaultPlan>();
    auto opts = options();
    opts.open_file = faulty_opener(plan);
    // One header record does not reach the default interval, so the passes counted below come from
    // the flush() calls alone.
    BinRecordWriter w(path("pass.bin"), opts);
    w.flush();
    EXPECT_EQ(plan->flushes.load(), 1);
    w.flush();  // nothing new: the file is flushed again all the same
    EXPECT_EQ(plan->flushes.load(), 2);
    const auto s = w.stats();
    EXPECT_EQ(s.flush_completed, s.flush_requested);
    w.close();
}

TEST_F(CaptureClose, FlusherFailureReleasesWaitersAndDisablesTheWriter) {
    LogCapture log;
    auto plan = first_flush_fails(ENOSPC);
    auto opts = options();
    opts.open_file = faulty_opener(plan);
    BinRecordWriter w(path("flushfail.bin"), opts);
    w.flush();
    EXPECT_TRUE(w.failed());
    // Taken after the failure, so an unchanged count shows that the second flush() left without
    // asking for a pass.
    const auto requested = w.stats().flush_requested;
    w.flush();  // returns at once, raising nothing
    EXPECT_EQ(w.stats().flush_requested, requested);
    w.close();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].second.find("磁盘空间不足"), std::string::npos);
}

TEST_F(CaptureClose, BackfillFailureIsLoggedOnceAndCloseStillReturns) {
    LogCapture log;
    auto plan = std::make_shared<FaultPlan>();
    plan->fail_seek_at = 1;  // the seek to the header payload
    auto opts = options();
    opts.open_file = faulty_opener(plan);
    const auto p = path("backfill.bin");
    BinRecordWriter w(p, opts);
    w.write_record(cw::BIN_RECORD_DATA, Bytes{1}, 3000);
    w.close();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(log.lines().size(), 1u);
    const Bytes file = read_file(p);
    EXPECT_EQ(span_at(file, 13), Span(0, 0));  // the zeros of opening stay
    EXPECT_EQ(file.size(), 29u + 14);                          // the data record was flushed first
}

// flush() callers waiting while another thread closes must all come back, however the
// threads interleave with the flusher.
TEST_F(CaptureClose, WaitingFlushReturnsWhenCloseRuns) {
    for (int round = 0; round < 20; ++round) {
        auto plan = std::make_shared<FaultPlan>();
        // The gate keeps the flusher inside its flush until `hold` drops. These locals are
        // declared before the writer because the flusher uses them by reference until the writer
        // is gone.
        std::mutex m;
        std::condition_variable cv;
        bool hold = true;
        plan->before_flush = [&] {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return !hold; });
        };
        auto opts = options(false, 1);  // the header of opening already asks for a pass
        opts.open_file = faulty_opener(plan);
        BinRecordWriter w(path("race.bin"), opts);
        std::vector<std::thread> flushers;
        for (int i = 0; i < 3; ++i) flushers.emplace_back([&] { w.flush(); });
        std::thread closer([&] { w.close(); });
        {
            // Changing `hold` under the mutex keeps the flusher from missing the wake-up between
            // testing the flag and going to sleep.
            std::lock_guard lk(m);
            hold = false;
        }
        cv.notify_all();
        // A waiter that is never released hangs here, so a regression shows as a test that does
        // not end.
        for (auto& t : flushers) t.join();
        closer.join();
        EXPECT_FALSE(w.stats().open);
    }
}

}  // namespace
