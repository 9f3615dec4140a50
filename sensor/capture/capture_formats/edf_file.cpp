/*
 * Writes one EDF+ or BDF+ file: opening it passes the header to EDFlib, each datarecord then goes
 * straight through, and marks wait in a side file until the close. Closing takes one of two paths.
 * With no datarecords, the marks go through EDFlib before its handle closes; otherwise they are
 * patched into the finished file at computed offsets, which depend on the count of records
 * written. Changing the number of annotation signals closes the file, renames it, opens a new one
 * and copies the samples over, so it has to come before the first mark.
 */
#include "sensor/capture/capture_formats/edf_file.h"

#include <edflib.h>
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "sensor/base/platform_os/utf8_path.h"

namespace sensor::capture_formats {

namespace {

// The static is made once, on first use, even when threads race to it, and every EdfFile in the
// process then shares that one mutex.
std::mutex& edflib_table_lock() {
    static std::mutex lock;
    return lock;
}

std::string open_error_text(int code) {
    switch (code) {
        case EDFLIB_MALLOC_ERROR: return "out of memory";
        case EDFLIB_NO_SUCH_FILE_OR_DIRECTORY: return "cannot create the file";
        case EDFLIB_MAXFILES_REACHED: return "too many EDF files open";
        case EDFLIB_FILE_ALREADY_OPENED: return "the file is already open";
        case EDFLIB_NUMBER_OF_SIGNALS_INVALID: return "too many signals for one file";
        default: return "error " + std::to_string(code);
    }
}

// EDFlib's layout of the annotation signals: 114 bytes each in a datarecord, a text of at
// most 40 bytes, and times in 10^-7 s (datarecords, the start's fraction) and in 100 us steps
// (annotations).
constexpr std::size_t kAnnotationSlotBytes = 114;
// This cap also lets put store a text's length in a single byte.
constexpr std::size_t kAnnotationTextBytes = 40;
constexpr long long kTimeUnitsPerSecond = 10000000;
constexpr long long kAnnotationUnitsPerSecond = 10000;

// EDFlib's digits: '+' when asked, at least `minimum` of them, leading zeros added.
void append_number(std::string& out, long long value, std::size_t minimum, bool sign) {
    if (sign) out += '+';
    const std::string digits = std::to_string(value);
    // The zeros matter after a decimal point: 25 steps of 100 us with a minimum of 4 give "0025",
    // so .0025 s and not .25 s.
    if (digits.size() < minimum) out.append(minimum - digits.size(), '0');
    out += digits;
}

// "+seconds[.fraction]": a datarecord's start, and an annotation's onset and duration.
void append_time(std::string& out, long long units, long long per_second, std::size_t fraction_digits, bool sign,
                 bool fraction) {
    // Expects units that are not negative. For example 12345 units at 10000 a second, with 4
    // fraction digits and both flags set, give "+1.2345"; without the fraction they give "+1".
    append_number(out, units / per_second, 0, sign);
    if (fraction) {
        out += '.';
        append_number(out, units % per_second, fraction_digits, false);
    }
}

// The text EDFlib keeps of an annotation: up to its first NUL, at most 40 bytes, control
// characters as dots.
std::string kept_text(const std::string& text) {
    std::string kept(text.c_str(), std::min(std::strlen(text.c_str()), kAnnotationTextBytes));
    // Compared as unsigned, so that the bytes of UTF-8 letters (0x80 and up) are not taken for
    // negative numbers and turned into dots. A tab in "a\tb" gives "a.b".
    for (char& c : kept)
        if (static_cast<unsigned char>(c) < 32) c = '.';
    return kept;
}

// One mark as it waits in the side file. A duration of -1 means the mark has none, which differs
// from a duration of 0.
struct SetAside {
    long long onset = 0, duration = -1;  // 100 us steps
    std::string text;
};

// Appends onset, duration, one length byte and the text, in the machine's own byte order since the
// same process reads them back. A text of 5 bytes makes a record of 8 + 8 + 1 + 5 = 22 bytes. Any
// change here has to be made in take as well.
void put(std::FILE* file, const SetAside& a) {
    const auto length = static_cast<unsigned char>(a.text.size());
    if (std::fwrite(&a.onset, sizeof a.onset, 1, file) != 1 || std::fwrite(&a.duration, sizeof a.duration, 1, file) != 1 ||
        std::fwrite(&length, 1, 1, file) != 1 || std::fwrite(a.text.data(), 1, a.text.size(), file) != a.text.size())
        throw std::system_error(errno, std::generic_category(), "annotations set aside");
}

// Reads the next record in the order put wrote it. Nothing in the file marks its end, so callers
// count the records, and a short read is an error.
SetAside take(std::FILE* file) {
    SetAside a;
    unsigned char length = 0;
    if (std::fread(&a.onset, sizeof a.onset, 1, file) != 1 || std::fread(&a.duration, sizeof a.duration, 1, file) != 1 ||
        std::fread(&length, 1, 1, file) != 1)
        throw std::system_error(EIO, std::generic_category(), "annotations set aside: cut short");
    a.text.resize(length);
    if (std::fread(a.text.data(), 1, length, file) != length)
        throw std::system_error(EIO, std::generic_category(), "annotations set aside: cut short");
    return a;
}

}  // namespace

bool fit_recording_texts(EdfHeader& header) {
    std::string& additional = header.recording_additional;
    std::string& equipment = header.equipment;
    // EDFlib writes "X" for an empty equipment.
    const auto used = [&] { return std::max<std::size_t>(equipment.size(), 1) + 1 + additional.size(); };
    if (used() <= RECORDING_TEXT_ROOM) return false;
    // The 2 leaves one character for the equipment and one for the space. An additional text of 50
    // is cut to 38 and the equipment then to 1; one of 30 stays whole, and an equipment of 20 is
    // cut to 40 - 1 - 30 = 9.
    if (additional.size() > RECORDING_TEXT_ROOM - 2) additional.resize(RECORDING_TEXT_ROOM - 2);
    equipment.resize(std::min(equipment.size(), RECORDING_TEXT_ROOM - 1 - additional.size()));
    return true;
}

EdfFile::EdfFile(const std::string& path, const EdfHeader& header) : _path(path), _header(header), _kind(header.kind) {
    open();
}

// Starts an empty file at the path from the stored header, both for the constructor and for
// set_annotation_signals, hence the record count going back to 0. The settings all have to reach
// EDFlib before the first datarecord.
void EdfFile::open() {
    const EdfHeader& header = _header;
    _records = 0;
    const int type = header.kind == EdfKind::Bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS;
    {
        std::lock_guard lock(edflib_table_lock());
        _handle = edfopen_file_writeonly(_path.c_str(), type, static_cast<int>(header.signals.size()));
    }
    // A negative handle is EDFlib's error code, which open_error_text puts into words.
    if (_handle < 0) throw std::system_error(EIO, std::generic_category(), _path + ": " + open_error_text(_handle));
    const auto check = [&](int result, const char* what) {
        if (result != 0) fail(what);
    };
    for (std::size_t i = 0; i < header.signals.size(); ++i) {
        const int s = static_cast<int>(i);
        const EdfSignal& sig = header.signals[i];
        check(edf_set_samplefrequency(_handle, s, static_cast<int>(sig.samples_per_record)), "sample count per record");
        check(edf_set_physical_maximum(_handle, s, sig.physical_max), "physical maximum");
        check(edf_set_physical_minimum(_handle, s, sig.physical_min), "physical minimum");
        check(edf_set_digital_maximum(_handle, s, sig.digital_max), "digital maximum");
        check(edf_set_digital_minimum(_handle, s, sig.digital_min), "digital minimum");
        check(edf_set_label(_handle, s, sig.label.c_str()), "label");
        check(edf_set_physical_dimension(_handle, s, sig.unit.c_str()), "physical dimension");
        if (!sig.transducer.empty()) check(edf_set_transducer(_handle, s, sig.transducer.c_str()), "transducer");
        if (!sig.prefiltering.empty()) check(edf_set_prefilter(_handle, s, sig.prefiltering.c_str()), "prefiltering");
    }
    // In 10 us units, so 100000 stands for datarecords of one second.
    check(edf_set_datarecord_duration(_handle, static_cast<int>(header.record_units)), "datarecord duration");
    check(edf_set_number_of_annotation_signals(_handle, header.annotation_signals), "annotation signals");
    const EdfStart& t = header.start;
    check(edf_set_startdatetime(_handle, t.year, t.month, t.day, t.hour, t.minute, t.second), "start date and time");
    check(edf_set_subsecond_starttime(_handle, t.subsecond_100ns), "start time's fraction");
    if (!header.patient.empty()) check(edf_set_patientname(_handle, header.patient.c_str()), "patient");
    if (!header.equipment.empty()) check(edf_set_equipment(_handle, header.equipment.c_str()), "equipment");
    if (!header.recording_additional.empty())
        check(edf_set_recording_additional(_handle, header.recording_additional.c_str()), "recording fields");
}

EdfFile::~EdfFile() {
    try {
        // An exception leaving a destructor would end the program, so a failure is dropped here. A
        // caller who needs to hear of it calls close() first.
        close();
    } catch (...) {
    }
    // close() returns at once when the handle is already gone, so the side file is removed here
    // too; with none open this does nothing.
    remove_annotations();
}

// The buffer has to hold the samples of every signal for one datarecord, at sample_bytes() each.
// The count kept here later tells close() which path the marks take and write_annotations where
// the slots end.
void EdfFile::write_record(std::vector<std::uint8_t>& record) {
    const int result = _kind == EdfKind::Bdf
                           ? edf_blockwrite_digital_3byte_samples(_handle, record.data())
                           : edf_blockwrite_digital_short_samples(_handle, reinterpret_cast<short*>(record.data()));
    if (result != 0) fail("write");
    ++_records;
}

void EdfFile::set_annotation_signals(int signals) {
    namespace fs = std::filesystem;
    if (signals == _header.annotation_signals) return;
    // Closing completes the header, whose datarecord count is read back below. It would also write
    // and delete marks already set aside, which is why none may have been added yet.
    close();
    // The file as written so far, read back beside the new one and removed however this ends.
    fs::path written = path_from_utf8(_path);
    written += ".records";
    fs::rename(path_from_utf8(_path), written);
    // Declared before the input stream, so it is destroyed after it: the file is closed by the
    // time it is deleted.
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } removed{written};
    _header.annotation_signals = signals;
    open();
    std::ifstream in(written, std::ios::binary);
    const auto unreadable = [&](const char* why) {
        throw std::system_error(EIO, std::generic_category(), _path + ": its datarecords could not be read back (" + why + ")");
    };
    // Header numbers are ASCII padded with spaces: "768     " reads as 768 and a blank field as 0.
    // A failed read shows in the stream's state, not in the number.
    const auto field = [&](std::size_t length) {
        std::string text(length, ' ');
        in.read(text.data(), static_cast<std::streamsize>(length));
        return std::strtoll(text.c_str(), nullptr, 10);
    };
    // The fixed header's bytes, datarecords and signals (at 184, 236 and 252), then each
    // signal's label and, after the fields before it, its samples in a datarecord.
    in.seekg(184);
    const long long header_bytes = field(8);
    in.seekg(236);
    const long long records = field(8);
    in.seekg(252);
    const long long count = field(4);
    // The header takes 256 bytes and 256 more for each signal, annotation signals included: 3
    // signals in all make 1024.
    if (!in || count < 1 || header_bytes != 256 * (count + 1) || records < 0) unreadable("no header");
    std::vector<std::string> labels;
    for (long long i = 0; i < count; ++i) {
        std::string label(16, ' ');
        in.read(label.data(), 16);
        labels.push_back(label);
    }
    // Fields are grouped by kind over all signals, and those ahead of the sample counts take 16 +
    // 80 + 5 * 8 + 80 = 216 bytes a signal.
    in.seekg(256 + count * 216);
    std::vector<long long> samples;
    for (long long i = 0; i < count; ++i) samples.push_back(field(8));
    const auto width = static_cast<std::size_t>(sample_bytes());
    // The data signals, in order, as they were given; EDFlib adds the annotation signals.
    std::vector<std::pair<std::size_t, std::size_t>> slices;  // offset and size in a datarecord
    std::size_t record_bytes = 0, data_bytes = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::size_t size = static_cast<std::size_t>(std::max(samples[i], 0LL)) * width;
        if (!labels[i].starts_with("EDF Annotations") && !labels[i].starts_with("BDF Annotations")) {
            const std::size_t s = slices.size();
            if (s >= _header.signals.size() || samples[i] != _header.signals[s].samples_per_record)
                unreadable("another layout");
            slices.emplace_back(record_bytes, size);
            data_bytes += size;
        }
        // Annotation signals get no slice, but their bytes still count, so that later offsets and
        // the length of each read stay right. Two BDF signals of 500 samples give slices {0, 1500}
        // and {1500, 1500}.
        record_bytes += size;
    }
    if (slices.size() != _header.signals.size()) unreadable("another layout");
    std::vector<std::uint8_t> raw(record_bytes), record(data_bytes + sizeof(std::uint32_t));
    in.seekg(header_bytes);
    for (long long r = 0; r < records; ++r) {
        in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        if (!in) unreadable("cut short");
        std::uint8_t* out = record.data();
        for (const auto& [offset, size] : slices) out = std::copy_n(raw.data() + offset, size, out);
        write_record(record);
    }
}

void EdfFile::annotate(double onset_s, double duration_s, const std::string& text) {
    // EDFlib takes 100 us steps, and refuses what is no count of them (a time past 2^63 of them).
    constexpr double kMostUnits = 0x1p63;
    // Written as a negated condition so that NaN, which fails every comparison, is refused along
    // with negative and too large onsets.
    if (!(onset_s >= 0 && onset_s * 10000.0 < kMostUnits))
        throw UndatableMark(fmt::format("the mark \"{}\" lies {:.6g} s from the file's start, which EDF+ cannot date "
                                        "(it counts an annotation's onset in 100 us steps, at most {:.3g} s)",
                                        text, onset_s, kMostUnits / 10000.0));
    // Rounds to the nearest step: 1.23456 s becomes 12346. The cap is the largest double below
    // 2^63, as a longer duration would not fit a long long.
    const auto units = [](double s) {
        return static_cast<long long>(std::llround(std::min(s * 10000.0, std::nextafter(kMostUnits, 0.0))));
    };
    if (!_annotations) {
        _annotations_path = _path + ".annotations";
        // Made at the first mark, so a file without marks has no side file. The mode empties any
        // leftover and allows reading back.
        _annotations = std::fopen(_annotations_path.c_str(), "w+b");
        if (!_annotations) throw std::system_error(errno, std::generic_category(), _annotations_path);
    }
    put(_annotations, {units(onset_s), duration_s < 0 ? -1 : units(duration_s), kept_text(text)});
    ++_annotation_count;
}

void EdfFile::remove_annotations() {
    if (!_annotations) return;
    std::fclose(_annotations);
    _annotations = nullptr;
    _annotation_count = 0;
    // The error code form does not throw, which matters because destructors call this.
    std::error_code ec;
    std::filesystem::remove(path_from_utf8(_annotations_path), ec);
}

void EdfFile::write_annotations() {
    // As EDFlib writes them when it closes a file: in order, one a slot, the datarecords' in
    // turn; the first slot of each begins with the datarecord's start (the timekeeping TAL,
    // already in the file); what no datarecord has room for is left out.
    const auto slots = static_cast<std::size_t>(_header.annotation_signals);
    long long data_bytes = 0;
    for (const auto& sig : _header.signals) data_bytes += sig.samples_per_record * sample_bytes();
    // Slots follow the samples in each datarecord. With two EDF signals of 500 samples and 2
    // slots, a datarecord takes 2000 + 228 = 2228 bytes and the header 1280, so the slots of
    // record 3 begin at 1280 + 3 * 2228 + 2000 = 9964.
    const long long record_bytes = data_bytes + static_cast<long long>(kAnnotationSlotBytes * slots);
    const long long header_bytes = 256LL * static_cast<long long>(_header.signals.size() + slots + 1);
    const long long record_units = _header.record_units * 100;  // 10 us -> 10^-7 s
    const long long start_fraction = _header.start.subsecond_100ns;
    // Decided once for the whole file, so that every datarecord's start is written in the same
    // form.
    const bool record_fraction = record_units % kTimeUnitsPerSecond != 0 || start_fraction != 0;
    std::FILE* out = std::fopen(_path.c_str(), "r+b");
    if (!out) throw std::system_error(errno, std::generic_category(), _path + ": its annotations could not be written");
    struct Closed {
        std::FILE* file;
        ~Closed() {
            if (file) std::fclose(file);
        }
    } closed{out};
    std::rewind(_annotations);
    std::string slot;
    std::uint64_t record = 0;
    std::size_t j = 0;
    for (std::uint64_t k = 0; k < _annotation_count; ++k) {
        SetAside a = take(_annotations);
        a.onset += start_fraction / 1000;  // 10^-7 s -> 100 us, as EDFlib adds it
        slot.clear();
        // Only a datarecord's first slot needs a seek, as the others adjoin it. The start is
        // written again because the whole slot is overwritten: record 5 of one second records,
        // with a start fraction of 0.25 s, gives "+5.2500000".
        if (j == 0) {
            const auto offset = static_cast<off_t>(header_bytes + static_cast<long long>(record) * record_bytes + data_bytes);
            if (fseeko(out, offset, SEEK_SET) != 0) break;
            append_time(slot, static_cast<long long>(record) * record_units + start_fraction, kTimeUnitsPerSecond, 7, true,
                        record_fraction);
            slot += "\x14\x14";
            slot += '\0';
        }
        append_time(slot, a.onset, kAnnotationUnitsPerSecond, 4, true, a.onset % kAnnotationUnitsPerSecond != 0);
        if (a.duration >= 0) {
            slot += '\x15';
            append_time(slot, a.duration, kAnnotationUnitsPerSecond, 4, false, a.duration % kAnnotationUnitsPerSecond != 0);
        }
        slot += '\x14';
        slot += a.text;
        slot += '\x14';
        // Pads with NULs, which also clears what the slot held before.
        slot.resize(kAnnotationSlotBytes, '\0');
        if (std::fwrite(slot.data(), 1, slot.size(), out) != slot.size())
            throw std::system_error(errno, std::generic_category(), _path + ": its annotations could not be written");
        // With 2 slots, five marks go to records 0, 0, 1, 1 and 2. Slots left over keep what
        // EDFlib put there.
        if (++j >= slots) {
            j = 0;
            if (++record >= _records) break;
        }
    }
    // Taken from the guard so that the file is closed once, here, where a failure to write out
    // buffered bytes can still be reported.
    closed.file = nullptr;
    if (std::fclose(out) != 0)
        throw std::system_error(errno, std::generic_category(), _path + ": its annotations could not be written");
}

void EdfFile::close() {
    if (_handle < 0) return;
    const int handle = _handle;
    // Cleared before anything can throw, so that a later close(), the destructor's included, does
    // not close the same handle twice.
    _handle = -1;
    struct Removed {
        EdfFile& file;
        ~Removed() { file.remove_annotations(); }
    } removed{*this};
    // A file without datarecords: EDFlib writes its annotations in datarecords of their own.
    bool annotated = true;
    if (_records == 0 && _annotations) {
        std::rewind(_annotations);
        for (std::uint64_t k = 0; k < _annotation_count && annotated; ++k) {
            const SetAside a = take(_annotations);
            // A refusal ends the loop but is only reported after the file is closed, so the handle
            // is not left open.
            annotated = edfwrite_annotation_utf8(handle, a.onset, a.duration, a.text.c_str()) == 0;
        }
    }
    int result;
    {
        std::lock_guard lock(edflib_table_lock());
        result = edfclose_file(handle);
    }
    if (result != 0) throw std::system_error(EIO, std::generic_category(), "close " + _path);
    if (!annotated) fail("annotation");
    if (_records > 0 && _annotations) {
        // Brings out a failed write, such as on a full disk; the rewind that follows would flush
        // too but report nothing.
        if (std::fflush(_annotations) != 0)
            throw std::system_error(errno, std::generic_category(), _annotations_path);
        write_annotations();
    }
}

[[noreturn]] void EdfFile::fail(const std::string& what) const {
    throw std::system_error(EIO, std::generic_category(), _path + ": EDFlib refused the " + what);
}

}  // namespace sensor::capture_formats
