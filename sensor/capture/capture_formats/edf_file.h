#pragma once
// One EDF+ or BDF+ file written through EDFlib. EDFlib's open and close touch a table
// shared by the whole process without a lock, so every open and close here takes one
// lock; a file left open is corrupt, so the destructor closes what is still open.
// EDFlib replaces an existing file without asking: the caller names a fresh one.
// EDFlib would hold every annotation in memory until the file closes (a day of runs of lost
// samples is a million of them): they go to a file beside this one as they come, and once
// EDFlib has closed the file, with its annotation signals reserved, they are written into
// each datarecord's slots, streaming, as EDFlib writes them.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace sensor::capture_formats {

enum class EdfKind { Edf, Bdf };

struct EdfSignal {
    std::string label;
    std::string unit;
    double physical_min = 0.0;
    double physical_max = 0.0;
    int digital_min = 0;  // within the kind's digital range
    int digital_max = 0;
    std::int64_t samples_per_record = 0;
    std::string transducer;   // ASCII, up to 80 characters
    std::string prefiltering;  // ASCII, up to 80 characters
};

struct EdfStart {
    int year = 1985, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int subsecond_100ns = 0;
};

struct EdfHeader {
    EdfKind kind = EdfKind::Bdf;
    std::vector<EdfSignal> signals;
    std::int64_t record_units = 100000;  // 10 us units
    int annotation_signals = 1;
    EdfStart start;
    std::string patient;    // ASCII
    std::string equipment;  // ASCII
    std::string recording_additional;  // ASCII
};

// The recording field's room, after its start date, for the equipment and the recording's
// additional text with a space between them: EDFlib keeps the field's last 14 characters
// free.
inline constexpr std::size_t RECORDING_TEXT_ROOM = 40;

// Makes the equipment and the additional text fit that room: the equipment (the device's
// name) is cut first, then the additional text. Returns whether anything was cut.
bool fit_recording_texts(EdfHeader& header);

// The digital range of each kind.
inline constexpr int digital_min(EdfKind kind) { return kind == EdfKind::Bdf ? -8388608 : -32768; }
inline constexpr int digital_max(EdfKind kind) { return kind == EdfKind::Bdf ? 8388607 : 32767; }

// A mark the format cannot date: EDF+ counts an annotation's onset in 100 us steps in 63 bits
// from the file's start, about 29 million years.
class UndatableMark : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EdfFile {
public:
    // Creates `path` (replacing it) and writes the header fields; throws
    // std::system_error naming the path and what EDFlib refused (EDFlib keeps no errno).
    EdfFile(const std::string& path, const EdfHeader& header);
    ~EdfFile();
    EdfFile(const EdfFile&) = delete;
    EdfFile& operator=(const EdfFile&) = delete;

    // One whole datarecord: every signal's digital samples, signals in order, little
    // endian, 3 bytes each in BDF and 2 in EDF (one write of the record).
    void write_record(std::vector<std::uint8_t>& record);
    int sample_bytes() const { return _kind == EdfKind::Bdf ? 3 : 2; }
    int annotation_signals() const { return _header.annotation_signals; }
    // Gives the file `signals` annotation signals (1 to 64), before any annotation: EDFlib
    // fixes them before the first datarecord and writes at most one annotation per annotation
    // signal per datarecord, so a file whose annotations are known only at its end is made
    // again in its place with the room they need, its datarecords copied one at a time.
    void set_annotation_signals(int signals);
    // Onset and duration in seconds from the file's start (duration < 0: none), in the order
    // they are to be written. Throws UndatableMark, naming the mark and its time, for an onset
    // the format cannot date.
    void annotate(double onset_s, double duration_s, const std::string& text);
    // Completes the file; throws when EDFlib cannot.
    void close();

private:
    void open();
    // Writes the annotations set aside into the closed file's datarecords.
    void write_annotations();
    void remove_annotations();
    [[noreturn]] void fail(const std::string& what) const;

    std::string _path;
    EdfHeader _header;
    EdfKind _kind;
    int _handle = -1;
    std::uint64_t _records = 0;
    // The annotations set aside, in order (onset and duration in 100 us steps, the text as
    // EDFlib keeps it).
    std::string _annotations_path;
    std::FILE* _annotations = nullptr;
    std::uint64_t _annotation_count = 0;
};

}  // namespace sensor::capture_formats
