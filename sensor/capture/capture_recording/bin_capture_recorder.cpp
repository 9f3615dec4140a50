/*
 * Turns each recorded packet, command, configuration and event into one writer record, and carries
 * the finished capture to its destination once. The constructor makes the directory, then the
 * writer, then the destination note; the record methods pass straight to the writer and check
 * afterwards whether it has failed. finalize latches, closes the writer, trims a failed capture,
 * exports it and then deletes the temporary files. The export path, the latch and the termination
 * step are shared under _mu, while _finalize_mu spans the whole ending. The destructor and the
 * termination step both end in finalize, so whichever comes first does the work.
 */
#include "sensor/capture/capture_recording/bin_capture_recorder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_recording/capture_export.h"
#include "sensor/capture/capture_recording/capture_rescue.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/base/platform_os/private_dir.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/base/trace_log/file_naming.h"
#include "kelvana/trace_log.h"

namespace sensor::capture_recording {

namespace fs = std::filesystem;
namespace cw = capture_writer;

namespace {

// Lets the rest of the class test only for presence: a path that is present has text in it.
std::optional<std::string> non_empty(const std::optional<std::string>& path) {
    if (path && path->empty()) return std::nullopt;
    return path;
}

// A fresh owner-only directory with an unpredictable name, made atomically, so nobody
// else can plant a file or a link where the capture will be written.
fs::path make_capture_dir(const std::string& root_text) {
    const fs::path root = root_text.empty() ? fs::temp_directory_path() : path_from_utf8(root_text);
    fs::create_directories(root);
    try {
        return make_private_dir(root, "kelvana-capture-");
    } catch (const std::system_error& e) {
        // The error code is kept and the root directory is added to the text. Failures of
        // create_directories above are outside the try and pass through unchanged.
        throw std::system_error(e.code(), "cannot make a capture directory in " + utf8_from_path(root));
    }
}

// Records hold unsigned times, so a negative one becomes 0 instead of wrapping to a huge value: -5
// gives 0, 1500 gives 1500.
uint64_t wire_ts(int64_t ts_ms) { return ts_ms < 0 ? 0 : static_cast<uint64_t>(ts_ms); }

}  // namespace

std::vector<uint8_t> response_record_payload(std::span<const uint8_t> body) {
    std::vector<uint8_t> out(body.begin(), body.end());
    // For example 10 00 AA becomes 00 10 AA; a lone byte has no partner to swap with and is copied
    // as it is.
    if (out.size() >= 2) std::swap(out[0], out[1]);
    return out;
}

BinCaptureRecorder::BinCaptureRecorder(std::string device_mac, std::optional<std::string> export_path,
                                       bool universal_stream, const CaptureRecordingOptions& options)
    : _mac(std::move(device_mac)),
      _universal_stream(universal_stream),
      _on_failure(options.on_failure),
      _export_path(non_empty(export_path)) {
    const fs::path dir = make_capture_dir(options.temp_root);
    _temp_dir = utf8_from_path(dir);
    _temp_path =
        utf8_from_path(dir / path_from_utf8(prefix_part(TraceLog::_norm_mac(_mac)) + "data_" + file_timestamp() + ".bin"));
    cw::BinRecordWriterOptions writer_options = options.writer;
    writer_options.append = false;
    try {
        _writer = std::make_unique<cw::BinRecordWriter>(_temp_path, std::move(writer_options));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the new directory has to be
        // removed here. The error_code overload keeps a failed cleanup from replacing the writer's
        // exception.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        throw;
    }
    std::lock_guard lock(_mu);
    write_destination_note_locked();
}

// A recording without an export path gets a null destination, so the note tells "nowhere yet"
// apart from a path. Call with _mu held, since it reads _export_path and two writers would share
// the same ".new" file.
void BinCaptureRecorder::write_destination_note_locked() {
    nlohmann::ordered_json note = {{"device_mac", _mac},
                                   {"capture", utf8_from_path(path_from_utf8(_temp_path).filename())},
                                   {"destination", _export_path ? nlohmann::ordered_json(*_export_path) : nullptr}};
    const fs::path final_path = path_from_utf8(_temp_dir) / kDestinationNoteName;
    fs::path new_path = final_path;
    new_path += ".new";
    // Replaced whole: a process ended mid-write leaves the previous note, never half of one.
    {
        // The inner scope closes the stream before the rename. The new file lies in the same
        // directory, so the rename stays within one file system.
        std::ofstream out(new_path, std::ios::binary | std::ios::trunc);
        out << note.dump();
        // Flushed before the check, because buffered text could otherwise fail to reach the disk
        // after the stream had tested good.
        out.flush();
        if (!out) {
            TraceLog::w(TAG, "capture destination note not written in " + _temp_dir, _mac);
            return;
        }
    }
    std::error_code ec;
    fs::rename(new_path, final_path, ec);
    if (ec) TraceLog::w(TAG, "capture destination note not written in " + _temp_dir + ": " + ec.message(), _mac);
}

void BinCaptureRecorder::finalize_on_termination(const CaptureRecordingOptions& options) {
    if (!options.add_termination_step || !options.remove_termination_step) return;
    // A weak pointer, so the registered step does not keep a dropped recording alive; once the
    // recorder is gone the step does nothing.
    std::weak_ptr<BinCaptureRecorder> weak = weak_from_this();
    std::lock_guard lock(_mu);
    // After finalize nobody would take the step off again, and a second registration would
    // overwrite the id of the first.
    if (_finalized || _termination_step) return;
    _remove_termination_step = options.remove_termination_step;
    _termination_step = options.add_termination_step([weak] {
        if (auto self = weak.lock()) self->finalize(std::nullopt);
    });
}

BinCaptureRecorder::~BinCaptureRecorder() {
    try {
        // The export can throw nothing out of a destructor without ending the process, so a
        // std::exception from finalize stops here and is logged.
        finalize(std::nullopt);
    } catch (const std::exception&) {
        TraceLog::exception(TAG, "capture finalize failed", _mac);
    }
}

void BinCaptureRecorder::record_data(int64_t ts_ms, std::span<const uint8_t> notification) {
    _writer->write_record(cw::BIN_RECORD_DATA, notification, wire_ts(ts_ms));
    note_writer_failure();
}

void BinCaptureRecorder::record_data_at(int64_t ts_ms, std::span<const uint8_t> notification,
                                        std::optional<int64_t> received_ns) {
    std::optional<uint64_t> perf_ns;
    // A negative receive stamp counts as absent, since the cast would turn it into an enormous
    // time; the data record is still written.
    if (received_ns && *received_ns >= 0) perf_ns = static_cast<uint64_t>(*received_ns);
    _writer->write_record(cw::BIN_RECORD_DATA, notification, wire_ts(ts_ms), perf_ns);
    note_writer_failure();
}

void BinCaptureRecorder::record_command_sent(int64_t ts_ms, std::span<const uint8_t> request) {
    _writer->write_record(cw::BIN_RECORD_CMD_SEND, request, wire_ts(ts_ms));
    note_writer_failure();
}

void BinCaptureRecorder::record_command_received(int64_t ts_ms, std::span<const uint8_t> response_body) {
    if (_universal_stream) return;
    _writer->write_record(cw::BIN_RECORD_CMD_RECV, response_record_payload(response_body), wire_ts(ts_ms));
    note_writer_failure();
}

void BinCaptureRecorder::record_config(int64_t ts_ms, const nlohmann::ordered_json& config) {
    _writer->write_config(config, wire_ts(ts_ms));
    note_writer_failure();
}

void BinCaptureRecorder::record_event(int64_t ts_ms, std::string_view name) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    _writer->write_record(cw::BIN_RECORD_EVENT, std::span<const uint8_t>(bytes, name.size()), wire_ts(ts_ms));
    note_writer_failure();
}

void BinCaptureRecorder::switch_export(const std::optional<std::string>& path) {
    std::lock_guard lock(_mu);
    // Once finalize has latched, the destination is already chosen, and a rewritten note could
    // reappear in a directory being removed.
    if (_finalized) return;
    _export_path = non_empty(path);
    write_destination_note_locked();
}

std::optional<std::string> BinCaptureRecorder::export_path() const {
    std::lock_guard lock(_mu);
    return _export_path;
}

void BinCaptureRecorder::finalize(const std::optional<std::string>& path) {
    // Held to the end: a terminate signal's step that comes while the export runs waits for
    // it, so the process never ends with the destination half written.
    std::lock_guard whole(_finalize_mu);
    std::optional<std::string> destination;
    std::optional<int> termination_step;
    {
        // _mu is held only to latch and take what is needed, so export_path and switch_export do
        // not wait for a long copy.
        std::lock_guard lock(_mu);
        if (_finalized) return;
        _finalized = true;
        // An empty path counts as none: finalize("") with an export path of "a.bin" goes to
        // "a.bin".
        destination = non_empty(path) ? non_empty(path) : _export_path;
        termination_step = std::exchange(_termination_step, std::nullopt);
    }
    _writer->close();
    // A failure that shows only while closing is reported here; one already told is not repeated.
    note_writer_failure();
    if (_writer->failed()) keep_whole_records();
    export_and_drop(destination);
    // Taken off last, so a terminate signal during the export still finds the step, which waits on
    // _finalize_mu and then returns at the latch.
    if (termination_step) _remove_termination_step(*termination_step);
}

void BinCaptureRecorder::note_writer_failure() {
    // The exchange runs only after a failure, and the first caller alone gets false from it, so
    // recording threads that notice the same failure together produce one report.
    if (!_writer->failed() || _write_failure_told.exchange(true)) return;
    tell_failure("writing stopped (" + _writer->failure().value_or("unknown error") +
                 "); the capture keeps what came before");
}

void BinCaptureRecorder::keep_whole_records() {
    // The failed write (a full disk) may have left its record cut short: the capture keeps
    // what came before, as on_failure was told, and nothing of that record.
    std::error_code ec;
    cut_back_to_whole_records(_temp_path, ec);
    if (ec) TraceLog::e(TAG, "capture " + _temp_path + " not cut back to its last whole record: " + ec.message(), _mac);
}

void BinCaptureRecorder::tell_failure(const std::string& what) {
    if (!_on_failure) return;
    try {
        _on_failure(_mac, std::string(kCaptureFailed) + what);
    } catch (const std::exception& e) {
        TraceLog::e(TAG, std::string("reporting a capture failure failed: ") + e.what(), _mac);
    }
}

void BinCaptureRecorder::export_and_drop(const std::optional<std::string>& destination) {
    std::error_code ec;
    if (destination) {
        // A destination that does not exist yet makes this false with ec set, and the export goes
        // ahead. When both name the same file, returning here keeps the deletions below from
        // removing the recording.
        if (fs::equivalent(path_from_utf8(_temp_path), path_from_utf8(*destination), ec)) return;  // already where it belongs
        try {
            export_capture(_temp_path, *destination);
        } catch (const std::exception& e) {
            // Dropping the only copy would lose the recording: it stays where it is.
            TraceLog::e(TAG, "capture export to " + *destination + " failed (" + e.what() + "), kept at " + _temp_path,
                        _mac);
            tell_failure("not copied to " + *destination + " (" + e.what() + "); the recording is kept at " +
                         _temp_path);
            return;
        }
        TraceLog::i(TAG, "capture saved: " + *destination, _mac);
    }
    // Reached after a successful copy or when there is no destination. The directory goes last
    // because remove takes only an empty one; errors are ignored, as the recording's fate is
    // already settled.
    fs::remove(path_from_utf8(_temp_path), ec);
    fs::remove(path_from_utf8(_temp_dir) / kDestinationNoteName, ec);
    fs::remove(path_from_utf8(_temp_dir), ec);
}

}  // namespace sensor::capture_recording
