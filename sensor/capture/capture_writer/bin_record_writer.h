#pragma once
// BinRecordWriter: one recording appended to one capture file from any number of
// threads. Writes go to the file's buffer under one mutex and return the record's
// offset at once; a flusher thread hands the buffer to the system every
// flush_interval records or on flush(). A write failure never reaches the caller:
// the first is logged once, the writer disables itself and closes the file.
//
// hand_over_written_records() hands every writer's buffered records to the system at once,
// on the caller's thread: whoever passes on what was made from recorded data (the worker
// publishing batches) calls it first, so that a process killed right after still leaves
// those records in the file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/capture_file.h"

namespace sensor::capture_writer {

// How long close() waits for the flusher thread before leaving it to end by itself.
inline constexpr std::chrono::milliseconds CLOSE_JOIN_TIMEOUT{2000};

struct BinRecordWriterOptions {
    std::int64_t flush_interval = DEFAULT_FLUSH_INTERVAL;  // values below 1 mean 1
    bool append = false;  // continue a non-empty existing file instead of truncating it
    std::chrono::milliseconds close_join_timeout = CLOSE_JOIN_TIMEOUT;
    std::function<std::uint64_t()> clock_ms;  // wall clock in ms since the Unix epoch
    CaptureFileOpener open_file;              // default: the platform's buffered file
};

// Every open writer's records written before the call are with the operating system when it
// returns (write failures are each writer's own, as ever). Costs a lock when nothing waits.
void hand_over_written_records();

class WrittenRecords;

class BinRecordWriter {
public:
    // Creates missing directories, opens the file, starts the flusher and writes this
    // recording's header record. Throws (std::system_error / filesystem_error) only
    // when the directory or the file cannot be made or opened.
    explicit BinRecordWriter(std::string path, std::int64_t flush_interval = DEFAULT_FLUSH_INTERVAL,
                             bool append = false);
    BinRecordWriter(std::string path, BinRecordWriterOptions options);
    BinRecordWriter(const BinRecordWriter&) = delete;
    BinRecordWriter& operator=(const BinRecordWriter&) = delete;
    // Closes the recording (header span filled in) when close() was not called.
    ~BinRecordWriter();

    const std::string& path() const;
    bool failed() const;
    // The first write failure's own text (e.g. "No space left on device"); absent while
    // the writer has not failed.
    std::optional<std::string> failure() const;

    // Writes one record, preceded by a precise-timestamp record when perf_ns is given
    // (both under one hold of the mutex, with the same ts_ms). Returns the offset of
    // the main record, or absent when the writer is failed or closed or this write
    // failed. ts_ms defaults to the writer's clock.
    std::optional<std::uint64_t> write_record(int record_type, std::span<const std::uint8_t> payload,
                                              std::optional<std::uint64_t> ts_ms = std::nullopt,
                                              std::optional<std::uint64_t> perf_ns = std::nullopt);
    std::optional<std::uint64_t> write_data(std::span<const std::uint8_t> data);
    // Encodes the replay configuration (outside the mutex) and writes it as a
    // configuration record. An encoder failure (std::invalid_argument) reaches the
    // caller; nothing is written then and the writer stays as it was. ts_ms defaults to
    // the writer's clock.
    std::optional<std::uint64_t> write_config(const nlohmann::ordered_json& config,
                                              std::optional<std::uint64_t> ts_ms = std::nullopt);

    // Barrier: returns once everything written before the call was handed to the
    // operating system, or at once when the writer is failed or closed.
    void flush();
    // Flushes, writes the data span into this recording's header (and merges it into
    // the first header of an appended file), closes the file, joins the flusher with a
    // time limit. Idempotent; must not be called from the flusher.
    void close();

    // A consistent snapshot of the writer's books, for diagnostics and tests.
    struct Stats {
        std::uint64_t record_count = 0;  // records this writer wrote, header and 0x07 included
        std::uint64_t next_offset = 0;   // where the next record will start
        std::uint64_t header_payload_offset = 0;
        std::optional<std::uint64_t> first_data_ts;
        std::optional<std::uint64_t> last_data_ts;
        std::uint64_t flush_requested = 0;
        std::uint64_t flush_completed = 0;
        bool appended = false;
        bool open = false;
    };
    Stats stats() const;

    // "BinFlush-" + the file's base name; the OS thread name is this cut to 15 bytes.
    const std::string& flusher_name() const;

private:
    friend class WrittenRecords;
    friend void hand_over_written_records();
    struct State;
    std::shared_ptr<State> _state;
    std::chrono::milliseconds _close_join_timeout = CLOSE_JOIN_TIMEOUT;
    std::mutex _join_mutex;
    std::thread _flusher;
};

}  // namespace sensor::capture_writer
