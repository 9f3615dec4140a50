#pragma once
// Converting captures into the formats analysis tools read, offline, on the calling
// thread (no device, no worker process):
//   Bdf, Edf   one BDF+ (24-bit) or EDF+ (16-bit) file per capture, continuous (EDF+C):
//              every data kind a set of signals at its own rate, physical ranges from
//              each kind's full scale (BDF+) or the span of its values (EDF+), lost
//              samples filled with 0.0, annotations for the stream starting and
//              stopping, "BAD_" spans where EEG, ECG or EMG (any kind, in a file of none of
//              them) hold no data, spans without the prefix for the other kinds' lost
//              samples and fill. When no datarecord length up to
//              60 s gives every rate whole samples, the kinds go to several files, named
//              after their kinds. Captures converted together whose streams started
//              within a few seconds of each other (one aligned start) share one time
//              origin, so their files line up. A capture listed with its continuations
//              ("name-cont1.bin", ...: the files a recording went on in after the worker
//              process ended under it) is converted with them, in order, as one recording
//              into the outputs named after it; each worker's end reads as a lost link.
//   Samples    one CSV per capture and data kind, one row per sample (columns:
//              time_s, abs_time_s, sample_index, lost, then each channel with its unit;
//              a lost sample's values "nan"; a lost link's gap is rows of lost samples).
// Fill of every kind (lost samples, a lost link's rows, time without data) is bounded by the
// time that passed by the capture's records and by an hour a file; past it the samples follow
// at once, and the notes say so (docs/capture_formats.md).
//   Records    the capture's records as exportCaptureToCsv writes them.
// Output files are written under a temporary name in their folder and renamed into
// place at the end, so a failed conversion leaves none behind and an existing file
// stays as it was unless `replace` is set. `replace` replaces an earlier export whole:
// its next files ("name-part2.bdf", ...) that this one does not write are removed once
// its files are in place (the notes name them); without it an earlier next file refuses
// the conversion. No output is ever one of the captures read, by any path or link, nor any
// other capture (a file that opens as one), `replace` or not. A
// capture damaged part way (a record cut short) is converted up to the damage, its files
// completed and kept, and then the conversion fails with CaptureExportError naming the
// record and its byte offset. Every read of a conversion stops at the length each capture had
// when the conversion began: one that grows meanwhile is converted as it stood then, and a
// note says how much was left for another export.
//
// Errors (thrown, besides std::bad_alloc), as include/kelvana/capture_export.h describes:
//   FileNotFoundError      a capture is missing or not a regular file; nothing is written
//   std::invalid_argument  an output is a capture read (under any path or link) or any other
//                          capture, exists
//                          (or an earlier next file of it does) without `replace`, two
//                          captures would write files of one name (one file name, one
//                          folder), a capture is listed twice, or "-"
//                          is asked for more than one file or for Bdf/Edf; or Bdf/Edf in a build without
//                          the EDF writer (the Windows build); nothing is written
//   std::system_error      the output folder cannot be written to (refused before any
//                          work), a file cannot be written, or a capture cannot be read
//   CaptureExportError     an empty file (no capture), a capture with no samples to
//                          convert, a record the decoder cannot take, damage, a capture
//                          rewritten or replaced while it was converted, or a file
//                          named as a continuation that is another device's capture or
//                          another recording's (nothing is written)
#include "kelvana/export.h"
#include "kelvana/capture_export.h"

#include <optional>
#include <string>
#include <vector>

namespace sensor {

enum class CaptureFormat { Bdf, Edf, Samples, Records };

// "bdf", "edf", "samples", "records"; absent for anything else.
KELVANA_API std::optional<CaptureFormat> captureFormatFromName(const std::string& name);
KELVANA_API std::string captureFormatName(CaptureFormat format);

struct CaptureConversionOptions {
    CaptureFormat format = CaptureFormat::Bdf;
    // Absent: beside each capture. An existing folder (or a path ending in '/'): into it.
    // Anything else names the file of a conversion that writes one; a conversion that
    // writes several names them after it (its extension replaced by their suffixes).
    // "-" writes the one CSV of a Samples or Records conversion to standard output.
    std::optional<std::string> out;
    bool replace = false;
    CaptureExportProgressCallback on_progress;
};

struct CaptureConversionResult {
    std::string capture;
    std::vector<std::string> files;
    // What the user should know: each BDF+/EDF+ signal's range and step, values out of
    // range, kinds split over files, merged annotations, samples left out.
    std::vector<std::string> notes;
};

KELVANA_API std::vector<CaptureConversionResult> convertCaptures(const std::vector<std::string>& captures,
                                                                 const CaptureConversionOptions& options = {});

}  // namespace sensor
