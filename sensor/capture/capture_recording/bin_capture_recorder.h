#pragma once
// The device client's capture recorder over the kit's capture writer. Everything one
// connection records goes into a temporary capture file inside a private directory
// (owner-only, unique name); finalize closes it, copies it to the export path and
// removes the temporary file. The client hands times in wall-clock ms; the records
// carry exactly those times.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sensor/capture/capture_writer/bin_record_writer.h"
#include "sensor/data_path/vorlix/capture_recorder.h"

namespace sensor::capture_recording {

inline constexpr std::string_view TAG = "CaptureRecording";

struct CaptureRecordingOptions {
    // Where each recording's private temporary directory is made; empty: the system's
    // temporary directory.
    std::string temp_root;
    // Flush interval, file opener, close join limit. `append` is ignored: a temporary
    // capture always starts empty.
    capture_writer::BinRecordWriterOptions writer;
    // Told when a recording's capture fails: it cannot be set up, its first failed write
    // (the recording stops there), the copy to its path at the end. The text begins with
    // kCaptureFailed. Besides the log line, which the application may never read.
    std::function<void(const std::string& device_mac, const std::string& message)> on_failure;
    // Steps the process runs when a terminate signal ends it (the worker's termination
    // flush): an open recording registers its finalize there and takes it off once it has
    // finalised. Unset: nothing is registered.
    std::function<int(std::function<void()>)> add_termination_step;
    std::function<void(int)> remove_termination_step;
};

// Beside each temporary capture, in its private directory: the device and where the capture
// is to go, kept up to date, so that whoever finds the capture after its process ended
// without finalising it (capture_rescue.h) knows where to put it.
inline constexpr std::string_view kDestinationNoteName = "destination.json";

inline constexpr std::string_view kCaptureFailed = "capture failed: ";

class BinCaptureRecorder final : public vorlix::CaptureRecorder,
                                 public std::enable_shared_from_this<BinCaptureRecorder> {
public:
    // `export_path`: where finalize copies the capture when it is given no path (empty
    // text counts as none). Throws when the temporary file cannot be made.
    BinCaptureRecorder(std::string device_mac, std::optional<std::string> export_path, bool universal_stream,
                       const CaptureRecordingOptions& options = {});
    // A recording dropped without finalize is finalised as finalize(none).
    ~BinCaptureRecorder() override;

    void record_data(int64_t ts_ms, std::span<const uint8_t> notification) override;
    // With the link's receive stamp, a precise-timestamp record goes in front of the data record.
    void record_data_at(int64_t ts_ms, std::span<const uint8_t> notification,
                        std::optional<int64_t> received_ns) override;
    void record_command_sent(int64_t ts_ms, std::span<const uint8_t> request) override;
    // The client hands the response body as [command][response code][data]; the capture
    // stores [response code][command][data]. Universal-stream devices send their
    // responses inside data notifications, which are recorded already: nothing here.
    void record_command_received(int64_t ts_ms, std::span<const uint8_t> response_body) override;
    // An encoder refusal (std::invalid_argument) reaches the caller; nothing is written.
    void record_config(int64_t ts_ms, const nlohmann::ordered_json& config) override;
    void record_event(int64_t ts_ms, std::string_view name) override;
    // Closes the capture and copies it to `path`, or to the current export path when
    // `path` is none; with neither it is dropped. A copy that fails keeps the temporary
    // file (and says where). Only the first call does anything.
    void finalize(const std::optional<std::string>& path) override;
    // Sets (or, with none, clears) the export path finalize falls back on.
    void switch_export(const std::optional<std::string>& path) override;

    // Registers finalize(none) as a step of the process's end on a terminate signal, taken
    // off again when the recording finalises. Call once, on a recorder held by a shared_ptr.
    void finalize_on_termination(const CaptureRecordingOptions& options);

    const std::string& temp_path() const { return _temp_path; }
    std::optional<std::string> export_path() const;

private:
    void export_and_drop(const std::optional<std::string>& destination);
    // Tells on_failure, once, that the writer failed.
    void note_writer_failure();
    // After the writer failed: the capture cut back to its last whole record.
    void keep_whole_records();
    void tell_failure(const std::string& what);
    // Rewrites the destination note (under _mu); a failure is logged, the recording goes on.
    void write_destination_note_locked();

    const std::string _mac;
    const bool _universal_stream;
    std::string _temp_dir;
    std::string _temp_path;
    std::unique_ptr<capture_writer::BinRecordWriter> _writer;
    std::function<void(const std::string&, const std::string&)> _on_failure;
    std::atomic<bool> _write_failure_told{false};

    std::mutex _finalize_mu;  // one finalize at a time, start to end
    mutable std::mutex _mu;   // export path, the note, the finalize latch, the termination step
    std::optional<std::string> _export_path;
    bool _finalized = false;
    std::function<void(int)> _remove_termination_step;
    std::optional<int> _termination_step;
};

// [command][code][data] -> [code][command][data]; bodies under two bytes unchanged.
std::vector<uint8_t> response_record_payload(std::span<const uint8_t> response_body);

}  // namespace sensor::capture_recording
