#pragma once
// A capture as it stood when a conversion that reads it more than once began. A capture may
// still grow meanwhile (the rest of a copy arriving, a recording copied to its name): every
// read then stops at the length fixed here, so that the writing read takes exactly the records
// the earlier reads planned from, and the rest is left for another export. Each read checks,
// wherever an earlier one ended, that it read the same records; a capture rewritten or replaced
// meanwhile is refused (CaptureExportError) rather than converted against a plan of another.
#include <cstdint>
#include <map>
#include <string>

#include "sensor/capture/capture_writer/bin_record.h"

namespace sensor::capture_decoding {

class CaptureExtent {
public:
    // The capture at `path` as it stands now (an unreadable file is 0 bytes: the reads then
    // fail as they would without an extent).
    explicit CaptureExtent(std::string path);

    const std::string& path() const { return _path; }
    // Its length: the file's when the conversion began, less a last record not yet whole then.
    std::uint64_t bytes() const { return _bytes; }
    // The bytes the file holds now past the extent: what a conversion of it left out.
    std::uint64_t grown_by() const;

    // One read of the capture, handed each record as it is read.
    class Read {
    public:
        explicit Read(CaptureExtent& extent) : _extent(extent), _next(extent._ends.begin()) {}
        // Throws CaptureExportError naming the record when the records read so far differ from
        // those an earlier read ended with.
        void record(const capture_writer::BinRecord& record, std::uint64_t record_index);
        // Where the read ended (its last record, or the damage after it), for the reads after it.
        // `cut_by_limit`: it ended at a record that runs over the extent's length. In a file
        // grown since, that record was still being written when the conversion began: the
        // capture as it stood ends before it, and so does the extent from then on.
        void ended(bool cut_by_limit);

    private:
        CaptureExtent& _extent;
        std::map<std::uint64_t, std::uint64_t>::const_iterator _next;
        std::uint64_t _offset = 0;
        std::uint64_t _digest = 0;
    };

private:
    std::string _path;
    std::uint64_t _bytes = 0;
    // Each read's end: the offset it ended at, and a digest of the records before it.
    std::map<std::uint64_t, std::uint64_t> _ends;
};

}  // namespace sensor::capture_decoding
