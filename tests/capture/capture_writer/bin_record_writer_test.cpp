/*
 * Exercises the writer from opening to closing: the offsets it returns, buffering and flushing,
 * appending, directory creation, and what a failure leaves behind. Opening writes a 29-byte header
 * record, so the first record of a fresh file lands at offset 29, and the expected offsets build
 * on that. Small records gather in a buffer until a flush, a hand-over or closing puts them in the
 * file, so tests do one of these before reading back. After a write failure the writer logs one
 * line and refuses further records. The last tests hand over the buffers of several writers at
 * once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/capture/capture_writer/bin_record_writer.h"
#include "kelvana/trace_log.h"
#include "tests/capture/capture_writer/capture_test_support.h"

namespace {

using namespace capture_test;
using cw::BinRecordWriter;
using cw::BinRecordWriterOptions;

// Records written without a timestamp take it from this clock, which makes whole files
// predictable.
BinRecordWriterOptions fixed_clock(std::int64_t flush_interval = cw::DEFAULT_FLUSH_INTERVAL) {
    BinRecordWriterOptions o;
    o.flush_interval = flush_interval;
    o.clock_ms = [] { return FIXED_CLOCK_MS; };
    return o;
}

class CaptureWriter : public TempDir {};

TEST_F(CaptureWriter, NewFileRecordsLieAtTheirOffsets) {
    const auto p = path("rec.bin");
    BinRecordWriter w(p, fixed_clock());
    // The header written at opening is already counted, and its payload, filled in at close,
    // starts behind the 13 leading bytes.
    EXPECT_EQ(w.stats().record_count, 1u);
    EXPECT_EQ(w.stats().header_payload_offset, 13u);
    EXPECT_EQ(w.write_record(cw::BIN_RECORD_EVENT, bytes_of("connect")), 29u);
    // A precise-timestamp record goes first with the same ts; the result is the main record's offset.
    EXPECT_EQ(w.write_record(cw::BIN_RECORD_DATA, bytes_of("ab"), 5000, 42), 29u + 20 + 21);
    // The event takes 13 + 7 = 20 bytes, the timestamp record 13 + 8 = 21 and "ab" 13 + 2 = 15, so
    // "ab" lies at 70 and "xyz" at 85.
    EXPECT_EQ(w.write_data(bytes_of("xyz")), 70u + 15);
    // The five are the header, the event, the timestamp record with its data record, and the last
    // data record.
    EXPECT_EQ(w.stats().record_count, 5u);
    EXPECT_EQ(w.stats().next_offset, 85u + 16);
    w.close();

    // Data spans are the first and the latest data record written, not min and max.
    const Bytes expected = concat({record_bytes(3, FIXED_CLOCK_MS, header_payload(5000, FIXED_CLOCK_MS)),
                                   record_bytes(6, FIXED_CLOCK_MS, bytes_of("connect")),
                                   record_bytes(7, 5000, precise_payload(42)),
                                   record_bytes(2, 5000, bytes_of("ab")),
                                   record_bytes(2, FIXED_CLOCK_MS, bytes_of("xyz"))});
    EXPECT_EQ(read_file(p), expected);
    EXPECT_FALSE(w.failed());
}

TEST_F(CaptureWriter, FlushIsABarrierForReadingBackByOffset) {
    const auto p = path("barrier.bin");
    BinRecordWriter w(p);  // default interval: nothing is handed over by itself yet
    const auto off = w.write_record(cw::BIN_RECORD_CMD_SEND, Bytes{0x10, 1, 2}, 77);
    ASSERT_TRUE(off);
    // The header and the command record are both still in the writer's buffer, so the file exists
    // but is empty.
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    // flush() returns only after the hand-over, so the offset can be read through a second stream
    // while the writer stays open.
    w.flush();
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(cw::read_bin_record_at(in, std::int64_t(*off)),
              std::optional<cw::BinRecord>(cw::BinRecord{4, 77, {0x10, 1, 2}}));
    w.close();
}

TEST_F(CaptureWriter, FlushRequestsFollowTheInterval) {
    struct Case {
        std::int64_t interval;
        int plain_writes;
        int precise_writes;  // each counts as two records
        std::uint64_t requests;
    };
    // A request is raised each time the record count reaches a multiple of the interval: 6 records
    // at interval 3 give 2. Intervals below 1 act as 1, so the header plus one pair at -5 gives 3.
    const Case cases[] = {
        {1, 0, 0, 1},    // the header record of opening counts
        {0, 2, 0, 3},
        {-5, 0, 1, 3},
        {64, 62, 0, 0},  // header + 62 = 63 records
        {64, 63, 0, 1},
        {64, 61, 1, 1},  // header + 61 + a pair = 64
        {3, 1, 2, 2},    // 1 + 1 + 4 = 6 records
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval));
        BinRecordWriter w(path("interval.bin"), fixed_clock(c.interval));
        for (int i = 0; i < c.plain_writes; ++i) w.write_data(Bytes{1});
        for (int i = 0; i < c.precise_writes; ++i) w.write_record(2, Bytes{1}, std::nullopt, 5);
        // Requests are compared, not completed passes, so the pace of the flusher thread does not
        // matter.
        EXPECT_EQ(w.stats().flush_requested, c.requests);
        w.close();
    }
}

TEST_F(CaptureWriter, AppendContinuesAnExistingFile) {
    const auto p = path("app.bin");
    {
        BinRecordWriter first(p, fixed_clock());
        // Leaving this scope closes the first writer, which puts all 44 bytes in the file before
        // its size is taken.
        first.write_data(Bytes{1, 2});
    }
    const std::uint64_t n = std::filesystem::file_size(p);
    ASSERT_EQ(n, 29u + 15);

    auto opts = fixed_clock();
    opts.append = true;
    BinRecordWriter second(p, opts);
    const auto s = second.stats();
    EXPECT_TRUE(s.appended);
    // Offsets count from the start of the file, while the record count and the data span cover
    // this writer's records alone. With n = 44 the new header's payload lies at 57 and the first
    // data record at 73.
    EXPECT_EQ(s.header_payload_offset, n + 13);
    EXPECT_EQ(s.record_count, 1u);
    EXPECT_FALSE(s.first_data_ts);
    EXPECT_EQ(second.write_data(Bytes{3}), n + 29);
    second.close();

    std::vector<std::uint64_t> header_offsets;
    // The sequence gives no offsets, so they are summed from 13 leading bytes plus the payload of
    // each record: the headers lie at 0 and 44.
    std::uint64_t off = 0;
    for (const auto& r : cw::iter_bin_records(p)) {
        if (r.record_type == cw::BIN_RECORD_HEADER) header_offsets.push_back(off);
        off += 13 + r.payload.size();
    }
    EXPECT_EQ(header_offsets, (std::vector<std::uint64_t>{0, n}));

    // Appending to a missing or empty file is the same as creating it.
    write_file(path("empty.bin"), {});
    for (const auto& fresh : {path("none.bin"), path("empty.bin")}) {
        BinRecordWriter w(fresh, opts);
        EXPECT_FALSE(w.stats().appended);
        EXPECT_EQ(w.write_data(Bytes{1}), 29u);
    }
}

TEST_F(CaptureWriter, CreatesMissingDirectoriesAndNamesItsFlusher) {
    const auto p = path("a/b/dev.bin");
    BinRecordWriter w(p);
    EXPECT_TRUE(std::filesystem::exists(p));
    EXPECT_EQ(w.flusher_name(), "BinFlush-dev.bin");
    EXPECT_EQ(w.path(), p);
#ifdef __linux__
    // The OS keeps 15 bytes of the name. The flusher names itself when it starts, so
    // wait for it through a flush pass first.
    w.flush();
    bool found = false;
    // Linux lists one directory here for each thread of the process, and its comm file holds the
    // thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        found = found || comm == "BinFlush-dev.bi";
    }
    EXPECT_TRUE(found);
#endif

    write_file(path("plain"), {});
    // A directory that cannot be made is thrown from the constructor, whereas a failed header
    // write leaves a writer that exists but has failed.
    EXPECT_THROW(BinRecordWriter(path("plain/x.bin")), std::system_error);  // a file where a directory must be
}

// A path without a directory part creates no directory: the file lands in the
// current directory.
TEST_F(CaptureWriter, BareFileNameOpensInTheCurrentDirectory) {
    // The current directory belongs to the whole process, so the destructor puts it back even if
    // the test leaves early. `previous` is initialised before the constructor body changes
    // directory.
    struct InDirectory {
        std::filesystem::path previous = std::filesystem::current_path();
        explicit InDirectory(const std::filesystem::path& d) { std::filesystem::current_path(d); }
        ~InDirectory() { std::filesystem::current_path(previous); }
    };
    {
        // Declared before the writer, so the writer is destroyed and closed first, while the
        // process is still in this directory.
        InDirectory here(dir_);
        BinRecordWriter w("bare.bin", fixed_clock());
        EXPECT_FALSE(w.failed());
        EXPECT_EQ(w.flusher_name(), "BinFlush-bare.bin");
        EXPECT_EQ(w.write_data(Bytes{1}), 29u);
    }
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"bare.bin"});
    EXPECT_EQ(std::filesystem::file_size(path("bare.bin")), 29u + 14);
}

// Each write failure of the table is logged exactly once, disables the writer and
// leaves the file with what reached it before.
TEST_F(CaptureWriter, FirstWriteFailureIsLoggedOnceAndDisablesTheWriter) {
    struct Case {
        int error;
        std::string reason;
    };
    // A full disk and missing permission have fixed texts, with EPERM sharing that of EACCES. EIO
    // stands for errors without one, which are logged with the system's own text.
    const Case cases[] = {
        {ENOSPC, "磁盘空间不足"},
        {EACCES, "没有写入权限或文件被占用"},
        {EPERM, "没有写入权限或文件被占用"},
        {EIO, std::system_error(EIO, std::generic_category(), "write").what()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        LogCapture log;
        auto plan = std::make_shared<FaultPlan>();
        plan->fail_write_at = 3;  // the header of opening takes writes 1 and 2
        plan->error = c.error;
        auto opts = fixed_clock();
        opts.open_file = faulty_opener(plan);
        const auto p = path("fail.bin");
        // Opening without append replaces the old file, so each case starts afresh although the
        // path is the same.
        BinRecordWriter w(p, opts);
        EXPECT_FALSE(w.write_data(Bytes{1}));
        EXPECT_TRUE(w.failed());
        EXPECT_FALSE(w.write_data(Bytes{2}));
        EXPECT_FALSE(w.write_record(6, bytes_of("disconnect"), 1, 2));
        w.flush();  // returns at once
        w.close();
        const auto lines = log.lines();
        // The refused writes, the flush and the close after the failure must not add lines of
        // their own.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LogCapture::Level::Error);
        EXPECT_EQ(lines[0].second, "bin 文件写入失败，已停止记录: " + p + " (" + c.reason + ")");
        // The header of opening keeps its zeros: close does no file work on a failed writer.
        EXPECT_EQ(read_file(p), record_bytes(3, FIXED_CLOCK_MS, header_payload(0, 0)));
    }
}

// Without a test sink the module's lines reach the kit's log: warnings and errors at
// their own levels, under the module's tag, with no device address.
TEST_F(CaptureWriter, LinesReachTheKitLogUnderTheModuleTag) {
    std::mutex m;
    std::vector<std::tuple<std::string, int, std::string>> seen;  // logger, level, message
    // Searching from position 0 keeps only lines that start with the module's tag, so lines of
    // other modules cannot upset the count. The mutex guards `seen` because a writer's flusher
    // thread can log as well.
    sensor::TraceLog::set_application_sink([&](const sensor::LogRecord& r) {
        std::lock_guard lk(m);
        if (r.message.rfind("[CaptureWriter] ", 0) == 0) seen.emplace_back(r.logger, r.level, r.message);
    });
    Bytes payload(1024, 0);
    // Byte 4 is read as the version; 9 is the number quoted in the expected warning.
    payload[0] = 0x42, payload[1] = 0x43, payload[2] = 0x46, payload[3] = 0x47, payload[4] = 9;
    EXPECT_FALSE(cw::decode_bin_config(payload));
    {
        BinRecordWriter w(path("tag.bin"), fixed_clock());
        // Type 300 does not fit the single type byte, which makes this a write failure and gives
        // the error line.
        EXPECT_FALSE(w.write_record(300, Bytes{1}));
    }
    // The sink must be cleared before `m` and `seen` go out of scope, since the lambda refers to
    // both.
    sensor::TraceLog::set_application_sink({});

    std::lock_guard lk(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_tuple(std::string("kelvana"), sensor::LEVEL_WARNING,
                                       std::string("[CaptureWriter] 不支持的 bin 配置版本: 9（当前支持: [2, 3]）")));
    EXPECT_EQ(std::get<0>(seen[1]), "kelvana");
    EXPECT_EQ(std::get<1>(seen[1]), sensor::LEVEL_ERROR);
    // The line is compared up to the opening bracket only, which leaves the wording of the reason
    // free.
    EXPECT_EQ(std::get<2>(seen[1]).rfind("[CaptureWriter] bin 文件写入失败，已停止记录: " + path("tag.bin") + " (", 0), 0u)
        << std::get<2>(seen[1]);
}

TEST_F(CaptureWriter, UnencodableRecordTypeIsAWriteFailure) {
    // Both values lie just outside the 0 to 255 that a type byte can hold.
    for (const int type : {256, -1}) {
        LogCapture log;
        const auto p = path("type.bin");
        BinRecordWriter w(p, fixed_clock());
        EXPECT_FALSE(w.write_record(type, Bytes{1, 2, 3}));
        EXPECT_TRUE(w.failed());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].second.find(std::to_string(type)), std::string::npos) << lines[0].second;
        w.close();
        // No byte of the refused record reaches the file, not even a partial head behind the
        // header.
        EXPECT_EQ(read_file(p), record_bytes(3, FIXED_CLOCK_MS, header_payload(0, 0)));
    }
}

TEST_F(CaptureWriter, HeaderFailureAtOpeningLeavesAFailedWriter) {
    LogCapture log;
    auto plan = std::make_shared<FaultPlan>();
    // The first write belongs to the header record. The constructor does not throw; the writer is
    // failed from the start, and the refused write below adds no second log line.
    plan->fail_write_at = 1;
    auto opts = fixed_clock();
    opts.open_file = faulty_opener(plan);
    BinRecordWriter w(path("hdr.bin"), opts);
    EXPECT_TRUE(w.failed());
    EXPECT_FALSE(w.write_data(Bytes{1}));
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(CaptureWriter, FullDiskGivesOneErrorAndNoCrash) {
    // On Linux each write to /dev/full fails with ENOSPC, so this covers real file output without
    // injected faults.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // Small records stay buffered until the flusher hands them over; a large one
    // fails in the write itself.
    for (const std::size_t payload_size : {std::size_t(8), std::size_t(1) << 17}) {
        SCOPED_TRACE(payload_size);
        LogCapture log;
        BinRecordWriter w("/dev/full");
        const auto first = w.write_data(Bytes(payload_size, 0x55));
        w.flush();
        EXPECT_TRUE(w.failed());
        EXPECT_FALSE(w.write_data(Bytes{1}));
        w.close();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second, "bin 文件写入失败，已停止记录: /dev/full (磁盘空间不足)");
        // The large record, 131072 bytes, fails before write_data() returns, so it has no offset.
        // For the small one the result is left unchecked, because the error appears only at the
        // flush.
        if (payload_size > 8) {
            EXPECT_FALSE(first);
        }
    }
}

TEST_F(CaptureWriter, WriteConfigStoresTheEncodedPayload) {
    const auto p = path("cfg.bin");
    BinRecordWriter w(p, fixed_clock());
    nlohmann::ordered_json config = {{"device_name", "Band"}, {"chip_type", 2}};
    EXPECT_EQ(w.write_config(config), 29u);

    // A null sample rate cannot be encoded. The exception leaves no trace in the recording: the
    // count stays at 2, the header and the good config, and the writer remains usable.
    nlohmann::ordered_json bad = {{"signal_batchs", {{{"type_index", 2}, {"sample_rate", nullptr}}}}};
    EXPECT_THROW(w.write_config(bad), std::invalid_argument);
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(w.stats().record_count, 2u);
    w.close();
    // With a valid config a closed writer returns no offset and does not throw.
    EXPECT_FALSE(w.write_config(config));

    cw::BinRecordReader records(p);
    records.next();  // header
    const auto rec = records.next();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->record_type, cw::BIN_RECORD_CONFIG);
    EXPECT_EQ(rec->ts_ms, FIXED_CLOCK_MS);
    const auto encoded = cw::encode_bin_config(config);
    EXPECT_EQ(rec->payload, Bytes(encoded.begin(), encoded.end()));

    const auto cfg = cw::read_bin_config(p);
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)["device_name"], "Band");
    EXPECT_EQ((*cfg)["chip_type"], 2);
}

// Writers on many threads: every precise-timestamp record stays glued to its record
// and every returned offset reads back that thread's record.
TEST_F(CaptureWriter, PreciseTimestampsPairWithTheirRecordsUnderContention) {
    const auto p = path("threads.bin");
    // Interval 7 keeps the flusher busy during the writes: the header, 1800 records and 1200
    // timestamp records make 3001, enough for 428 requests.
    BinRecordWriter w(p, fixed_clock(7));
    constexpr int THREADS = 6, PER_THREAD = 300;
    // Each thread appends only to its own inner vector, and the outer one is sized beforehand, so
    // no lock is needed.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> offsets(THREADS);  // (offset, id)
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Ids cannot collide because `i` stays below 100000: thread 2 at i = 5 gets
                // 200005. The id serves as payload, timestamp and precise timestamp, so a mix-up
                // between threads is visible in the record itself.
                const std::uint64_t id = std::uint64_t(t) * 100000 + std::uint64_t(i);
                const Bytes payload = precise_payload(id);  // the id, little-endian
                const bool timed = i % 3 != 0;
                const auto off = w.write_record(timed ? 2 : 6, payload, id, timed ? std::optional(id) : std::nullopt);
                // In a lambda this assertion leaves only the current thread's loop; the final
                // count would then fall short as well.
                ASSERT_TRUE(off);
                offsets[t].emplace_back(*off, id);
            }
        });
    for (auto& th : threads) th.join();
    // Without this barrier the last records could still be in the buffer when they are read by
    // offset.
    w.flush();

    std::ifstream in(p, std::ios::binary);
    for (const auto& per_thread : offsets)
        for (const auto& [off, id] : per_thread) {
            const auto rec = cw::read_bin_record_at(in, std::int64_t(off));
            ASSERT_TRUE(rec);
            ASSERT_EQ(u64_at(rec->payload, 0), id);
        }
    w.close();

    int seen = 0;
    for (const auto& r : cw::iter_bin_records_precise(p)) {
        if (r.record_type == cw::BIN_RECORD_HEADER) continue;
        const std::uint64_t id = u64_at(r.payload, 0);
        // A timestamp record separated from its data record would attach to another thread's
        // record, giving a foreign id here or a value on a type 6 record, which is written without
        // one.
        if (r.record_type == 2)
            ASSERT_EQ(r.perf_ns, std::optional<std::uint64_t>(id));
        else
            ASSERT_FALSE(r.perf_ns);
        ++seen;
    }
    // 6 threads with 300 records each make 1800; timestamp records are folded in and not counted
    // separately.
    EXPECT_EQ(seen, THREADS * PER_THREAD);
}

}  // namespace

namespace {

// Records still in the writers' buffers reach the file at one hand-over, once per writer:
// a writer with nothing new since is not flushed again, nor one that has closed; a flush
// that fails is that writer's own write failure.
TEST_F(CaptureWriter, HandOverPutsEveryWritersBufferedRecordsInItsFile) {
    auto plan = std::make_shared<FaultPlan>();
    auto counted = fixed_clock();
    // Only `a` goes through the counting opener, so the flush count below is its own.
    counted.open_file = faulty_opener(plan);
    BinRecordWriter a(path("a.bin"), counted);
    BinRecordWriter b(path("b.bin"), fixed_clock());
    BinRecordWriter closed(path("closed.bin"), fixed_clock());
    closed.close();
    a.write_data(Bytes{1, 2, 3});
    b.write_data(Bytes{4});
    ASSERT_EQ(std::filesystem::file_size(path("a.bin")), 0u);
    ASSERT_EQ(std::filesystem::file_size(path("b.bin")), 0u);

    cw::hand_over_written_records();
    // Size equal to `next_offset` means that each byte accepted so far is in the file: 29 + 16 =
    // 45 for `a` and 29 + 14 = 43 for `b`.
    EXPECT_EQ(std::filesystem::file_size(path("a.bin")), a.stats().next_offset);
    EXPECT_EQ(std::filesystem::file_size(path("b.bin")), b.stats().next_offset);
    const int flushes = plan->flushes.load();
    EXPECT_EQ(flushes, 1);
    cw::hand_over_written_records();
    EXPECT_EQ(plan->flushes.load(), flushes) << "nothing new was written";

    // One new record makes `a` due again; the file grows by 14 bytes, from 45 to 59.
    a.write_data(Bytes{5});
    cw::hand_over_written_records();
    EXPECT_EQ(plan->flushes.load(), flushes + 1);
    EXPECT_EQ(std::filesystem::file_size(path("a.bin")), a.stats().next_offset);
    a.close();
    b.close();
}

TEST_F(CaptureWriter, HandOverFailureDisablesThatWriterOnly) {
    LogCapture log;
    // The fault plan is attached to `bad` alone, so any effect on `good` would come from the
    // shared hand-over.
    auto plan = first_flush_fails(ENOSPC);
    auto failing = fixed_clock();
    failing.open_file = faulty_opener(plan);
    BinRecordWriter bad(path("bad.bin"), failing);
    BinRecordWriter good(path("good.bin"), fixed_clock());
    bad.write_data(Bytes{1});
    good.write_data(Bytes{2});
    // The error is kept inside the writer it belongs to: the call does not throw, and the records
    // of `good` still arrive in full.
    cw::hand_over_written_records();
    EXPECT_TRUE(bad.failed());
    EXPECT_FALSE(good.failed());
    EXPECT_EQ(std::filesystem::file_size(path("good.bin")), good.stats().next_offset);
    EXPECT_EQ(log.lines().size(), 1u);
    bad.close();
    good.close();
}

}  // namespace
