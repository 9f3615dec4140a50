/*
 * Appends records to a capture file under one lock per writer, while a flusher thread turns
 * numbered flush requests into file flushes. The state is held through shared_ptr by the writer,
 * its flusher and the list of writers awaiting hand-over, so it outlives a writer whose flusher
 * ends late. Write and flush failures pass through guarded(), which keeps the first one and drops
 * the file; a null file then means failed or closed. The writer's lock is taken before the list's
 * mutex, not the other way round. Closing fills in the span that construction wrote as zeros.
 */
#include "sensor/capture/capture_writer/bin_record_writer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/capture_log.h"
#include "sensor/base/platform_os/utf8_path.h"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace sensor::capture_writer {

struct BinRecordWriter::State {
    std::string path;
    std::string flusher_name;
    std::int64_t flush_interval = 1;
    std::function<std::uint64_t()> clock_ms;

    mutable std::mutex lock;
    std::condition_variable flush_cond;  // bound to `lock`
    // A waiter remembers its request number and is done once flush_completed reaches it. One flush
    // can serve several requests: with 5 requested and 3 completed, the next pass goes straight to
    // 5.
    std::uint64_t flush_requested = 0;
    std::uint64_t flush_completed = 0;
    bool closing = false;
    std::uint64_t count = 0;
    // Start of the next record, counted here instead of being asked of the file.
    std::uint64_t offset = 0;
    std::atomic<bool> failed{false};
    std::string failure;  // the first failure's own text
    std::optional<std::uint64_t> first_data_ts;
    std::optional<std::uint64_t> last_data_ts;
    bool appended = false;
    std::unique_ptr<CaptureFile> file;
    std::uint64_t header_payload_offset = 0;

    // On the list of writers with records still in their buffer (WrittenRecords).
    bool awaiting_hand_over = false;

    // Finished-latch of the flusher, so that close() can wait with a limit.
    std::mutex done_mutex;
    std::condition_variable done_cond;
    bool flusher_done = false;

    // Caller holds `lock`.
    void raise_flush_request() {
        ++flush_requested;
        // The flusher and the callers of flush() wait on the same condition, so waking just one
        // could pick a caller and leave the flusher asleep.
        flush_cond.notify_all();
    }

    // Appends one record and keeps the books. Caller holds `lock`; failures propagate.
    void write_one(int record_type, std::uint64_t ts_ms, std::span<const std::uint8_t> payload) {
        // Both checks run before any byte of this record is written. write_record() calls this
        // inside guarded(), so a bad type or length disables the writer like a disk error does.
        if (record_type < 0 || record_type > 255)
            throw std::out_of_range("record_type " + std::to_string(record_type) + " is outside 0..255");
        if (payload.size() > std::size_t(UINT32_MAX))
            throw std::length_error("payload of " + std::to_string(payload.size()) + " bytes is too long");
        const auto header = pack_record_header(
            {std::uint8_t(record_type), ts_ms, std::uint32_t(payload.size())});
        file->write(header);
        file->write(payload);
        // Reached only when both writes succeeded; a 16-byte payload moves the offset by 13 + 16 =
        // 29.
        offset += HEADER_SIZE + payload.size();
        ++count;
        if (record_type == BIN_RECORD_DATA) {
            if (!first_data_ts) first_data_ts = ts_ms;
            last_data_ts = ts_ms;
        }
        // Header and 0x07 records count too: with an interval of 10, a data record with a precise
        // timestamp moves the count by two towards the next request.
        if (count % std::uint64_t(flush_interval) == 0) raise_flush_request();
    }

    // The first failure is logged once; the writer then stays disabled. Caller holds `lock`.
    void handle_write_error(const std::exception* e) {
        if (failed.exchange(true)) return;
        std::string reason = e ? e->what() : "unknown error";
        // Kept before the translation below, so failure() returns the exception's own text while
        // the log may show the friendlier one.
        failure = reason;
        if (const auto* se = dynamic_cast<const std::system_error*>(e)) {
            const auto& cat = se->code().category();
            // An error number has meaning only within its category, so errno names are compared
            // for these two alone.
            if (cat == std::generic_category() || cat == std::system_category()) {
                const int err = se->code().value();
                if (err == ENOSPC)
                    reason = "磁盘空间不足";
                else if (err == EACCES || err == EPERM)
                    reason = "没有写入权限或文件被占用";
            }
        }
        capture_log::error("bin 文件写入失败，已停止记录: " + path + " (" + reason + ")");
        drop_file();
    }

    // Errors of the closing itself are swallowed: this also runs inside guarded()'s catch blocks,
    // from which a new exception would reach the caller.
    void drop_file() {
        if (!file) return;
        try {
            file->close();
        } catch (...) {
        }
        file.reset();
    }

    // Runs `work` with `lock` held, turning any failure into the one write error.
    template <typename Work>
    bool guarded(Work&& work) {
        try {
            work();
            return true;
        } catch (const std::exception& e) {
            handle_write_error(&e);
        } catch (...) {
            handle_write_error(nullptr);
        }
        return false;
    }

    void flush_loop() {
        std::unique_lock lk(lock);
        while (!closing) {
            flush_cond.wait(lk, [&] { return flush_completed < flush_requested || closing; });
            if (closing) break;  // close() flushes the file itself
            const std::uint64_t target = flush_requested;
            if (file) guarded([&] { file->flush(); });
            // Moves on even when the flush failed or the file is gone; otherwise callers of
            // flush() would wait for a number that never comes.
            flush_completed = target;
            flush_cond.notify_all();
        }
    }

    // Writes this recording's span into its own header and, for an appended file,
    // merges it into the file's first header. Caller holds `lock`; failures propagate.
    void backfill_headers() {
        // Records go out before the header is touched, so a failure in the rewrite does not hold
        // them back in the buffer.
        file->flush();
        // Zero stands for a recording without data records; the merge below relies on that.
        const std::uint64_t first_ts = first_data_ts.value_or(0);
        const std::uint64_t last_ts = last_data_ts.value_or(0);
        file->seek(header_payload_offset);
        file->write(pack_header_payload({first_ts, last_ts}));
        // The previous content must hold a whole header record, or offsets 13..28 would
        // belong to the header record this writer appended.
        const std::uint64_t previous_size = header_payload_offset - HEADER_SIZE;
        // The subtraction gives back the old file size: 100 old bytes put the payload at 113, and
        // 100 >= 29 allows the merge, while 20 old bytes do not.
        if (appended && previous_size >= HEADER_SIZE + HEADER_PAYLOAD_SIZE) merge_first_header(first_ts, last_ts);
        file->flush();
    }

    // Widens the span in the file's first header to cover this recording too. A first record of
    // another type, or a short read, leaves the old bytes alone.
    void merge_first_header(std::uint64_t first_ts, std::uint64_t last_ts) {
        std::uint8_t type = 0;
        file->seek(0);
        if (file->read({&type, 1}) != 1 || type != BIN_RECORD_HEADER) return;
        HeaderPayloadBytes prev_bytes{};
        file->seek(HEADER_SIZE);
        if (file->read(prev_bytes) != prev_bytes.size()) return;
        const HeaderPayload prev = unpack_header_payload(prev_bytes);
        // Smallest non-zero start: 0 and 500 give 500, 300 and 500 give 300, and two zeros stay 0.
        // The end needs no such care, as a zero never wins the maximum.
        std::uint64_t combined_first = 0;
        for (const std::uint64_t ts : {prev.first_ts, first_ts})
            if (ts > 0 && (combined_first == 0 || ts < combined_first)) combined_first = ts;
        const std::uint64_t combined_last = std::max(prev.last_ts, last_ts);
        file->seek(HEADER_SIZE);
        file->write(pack_header_payload({combined_first, combined_last}));
    }
};

// The writers that hold records in their buffers since the last hand_over_written_records():
// each is on it once at most, and taken off when it closes, so the list never outgrows the
// open writers.
class WrittenRecords {
public:
    // Never destroyed: writers that close during the process's exit still find it.
    static WrittenRecords& instance() {
        static auto* list = new WrittenRecords;
        return *list;
    }
    // Caller holds the writer's lock.
    void add(const std::shared_ptr<BinRecordWriter::State>& state) {
        std::lock_guard lock(_mutex);
        _waiting.push_back(state);
    }
    // Caller holds the writer's lock.
    void remove(const BinRecordWriter::State* state) {
        std::lock_guard lock(_mutex);
        std::erase_if(_waiting, [state](const auto& waiting) { return waiting.get() == state; });
    }
    // Empties the list and releases its mutex before the caller locks any writer. Holding it
    // meanwhile could deadlock with write_record(), which takes the two in the opposite order.
    std::vector<std::shared_ptr<BinRecordWriter::State>> take() {
        std::lock_guard lock(_mutex);
        return std::exchange(_waiting, {});
    }

private:
    std::mutex _mutex;
    std::vector<std::shared_ptr<BinRecordWriter::State>> _waiting;
};

namespace {

std::uint64_t wall_clock_ms() {
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void name_this_thread(const std::string& name) {
#if defined(__linux__)
    // Linux refuses names over 15 bytes instead of cutting them. The prefix takes 9, so
    // "capture.bin" shows as "BinFlush-captur".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
    pthread_setname_np(name.substr(0, 15).c_str());
#else
    (void)name;
#endif
}

}  // namespace

namespace {
BinRecordWriterOptions plain_options(std::int64_t flush_interval, bool append) {
    BinRecordWriterOptions o;
    o.flush_interval = flush_interval;
    o.append = append;
    return o;
}
}  // namespace

BinRecordWriter::BinRecordWriter(std::string path, std::int64_t flush_interval, bool append)
    : BinRecordWriter(std::move(path), plain_options(flush_interval, append)) {}

BinRecordWriter::BinRecordWriter(std::string path, BinRecordWriterOptions options)
    : _state(std::make_shared<State>()) {
    namespace fs = std::filesystem;
    State& s = *_state;
    s.path = std::move(path);
    // Zero and negative values become 1, which also keeps the modulo in write_one() from dividing
    // by zero.
    s.flush_interval = options.flush_interval > 1 ? options.flush_interval : 1;
    s.clock_ms = options.clock_ms ? std::move(options.clock_ms) : wall_clock_ms;
    const CaptureFileOpener open = options.open_file ? std::move(options.open_file) : open_stdio_capture_file;
    _close_join_timeout = options.close_join_timeout;

    const fs::path fs_path = path_from_utf8(s.path);
    if (const fs::path dir = fs_path.parent_path(); !dir.empty()) fs::create_directories(dir);

    std::error_code ec;
    const auto existing_size = fs::file_size(fs_path, ec);
    // A missing file sets `ec`, so append mode on a missing or empty file starts a new one.
    if (options.append && !ec && existing_size > 0) {
        s.appended = true;
        s.file = open(s.path, CaptureOpenMode::Update);
        s.offset = s.file->seek_end();
    } else {
        s.file = open(s.path, CaptureOpenMode::Truncate);
    }

    s.flusher_name = "BinFlush-" + utf8_from_path(fs_path.filename());
    // Started after the opening steps that may throw, since unwinding over a joinable std::thread
    // would terminate the process. It captures the state, not `this`, so that close() may detach
    // it.
    _flusher = std::thread([state = _state] {
        name_this_thread(state->flusher_name);
        state->flush_loop();
        {
            std::lock_guard lk(state->done_mutex);
            state->flusher_done = true;
        }
        state->done_cond.notify_all();
    });

    s.header_payload_offset = s.offset + HEADER_SIZE;
    // Placeholder span, overwritten by close(). A failure here does not throw: the constructor
    // returns a writer that is already failed.
    write_record(BIN_RECORD_HEADER, pack_header_payload({0, 0}));
}

BinRecordWriter::~BinRecordWriter() { close(); }

const std::string& BinRecordWriter::path() const { return _state->path; }
bool BinRecordWriter::failed() const { return _state->failed.load(); }

std::optional<std::string> BinRecordWriter::failure() const {
    // The flag is raised under the lock before the text is stored, so a reader that sees it set
    // gets the text once it holds the lock.
    if (!_state->failed.load()) return std::nullopt;
    std::lock_guard lock(_state->lock);
    return _state->failure;
}
const std::string& BinRecordWriter::flusher_name() const { return _state->flusher_name; }

std::optional<std::uint64_t> BinRecordWriter::write_record(int record_type, std::span<const std::uint8_t> payload,
                                                           std::optional<std::uint64_t> ts_ms,
                                                           std::optional<std::uint64_t> perf_ns) {
    State& s = *_state;
    // Read before locking, so records from several threads may land in a different order than
    // their timestamps.
    const std::uint64_t ts = ts_ms ? *ts_ms : s.clock_ms();
    std::lock_guard lk(s.lock);
    if (!s.file) return std::nullopt;
    std::uint64_t offset = 0;
    const bool ok = s.guarded([&] {
        if (perf_ns) s.write_one(BIN_RECORD_PRECISE_TS, ts, pack_precise_ts(*perf_ns));
        // Taken after the 0x07 record, so the caller gets the start of the main record.
        offset = s.offset;
        s.write_one(record_type, ts, payload);
    });
    if (!ok) return std::nullopt;
    if (!s.awaiting_hand_over) {
        s.awaiting_hand_over = true;
        WrittenRecords::instance().add(_state);
    }
    return offset;
}

void hand_over_written_records() {
    for (const auto& state : WrittenRecords::instance().take()) {
        std::lock_guard lk(state->lock);
        // A record written since take() found the flag still set and did not queue the writer
        // again; the flush below covers it. Later records queue it anew.
        state->awaiting_hand_over = false;
        if (state->file) state->guarded([&] { state->file->flush(); });
    }
}

std::optional<std::uint64_t> BinRecordWriter::write_data(std::span<const std::uint8_t> data) {
    return write_record(BIN_RECORD_DATA, data);
}

std::optional<std::uint64_t> BinRecordWriter::write_config(const nlohmann::ordered_json& config,
                                                           std::optional<std::uint64_t> ts_ms) {
    const auto payload = encode_bin_config(config);
    return write_record(BIN_RECORD_CONFIG, payload, ts_ms);
}

void BinRecordWriter::flush() {
    State& s = *_state;
    std::unique_lock lk(s.lock);
    if (!s.file || s.closing) return;
    s.raise_flush_request();
    const std::uint64_t target = s.flush_requested;
    // close() holds the lock from setting `closing` until the file is dropped, so a waiter woken
    // by it returns after the final flush was attempted.
    s.flush_cond.wait(lk, [&] { return s.flush_completed >= target || s.closing; });
}

void BinRecordWriter::close() {
    State& s = *_state;
    {
        std::lock_guard lk(s.lock);
        s.closing = true;
        s.flush_cond.notify_all();
        if (std::exchange(s.awaiting_hand_over, false)) WrittenRecords::instance().remove(&s);
        if (s.file) {
            s.guarded([&] { s.backfill_headers(); });
            s.drop_file();
        }
    }
    // Lets one caller at a time join or detach; a second close() then finds nothing joinable.
    std::lock_guard join_lk(_join_mutex);
    if (!_flusher.joinable() || _flusher.get_id() == std::this_thread::get_id()) return;
    bool ended;
    {
        std::unique_lock done_lk(s.done_mutex);
        ended = s.done_cond.wait_for(done_lk, _close_join_timeout, [&] { return s.flusher_done; });
    }
    // A flusher that has not ended by now holds the state through its own reference and
    // finds the file gone; it ends as soon as it gets the lock.
    if (ended)
        _flusher.join();
    else
        _flusher.detach();
}

BinRecordWriter::Stats BinRecordWriter::stats() const {
    const State& s = *_state;
    std::lock_guard lk(s.lock);
    // Positional: the order must match the fields of Stats.
    return {s.count,           s.offset,          s.header_payload_offset, s.first_data_ts, s.last_data_ts,
            s.flush_requested, s.flush_completed, s.appended,              s.file != nullptr};
}

}  // namespace sensor::capture_writer
