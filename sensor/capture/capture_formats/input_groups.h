#pragma once
// Which inputs of a conversion make one output. A recording whose worker process ended
// under it went on in continuation files ("name-cont1.bin", "name-cont2.bin", ...): listed
// together with the capture they continue, they are converted as one recording, in order,
// into one output named after the first. Any other input is a recording of its own.
#include <string>
#include <vector>

#include "kelvana/capture_formats.h"

namespace sensor::capture_formats {

struct InputGroup {
    std::vector<std::string> files;  // the recording's files in the order it wrote them
};

// In the order the first file of each group was listed. Throws std::invalid_argument for a
// file listed twice (under any path), and CaptureExportError for a file named as a
// continuation that is none: a capture of another device than the capture it would
// continue, or one dated before the end of the file it would follow (another recording).
// Reads the files of groups that have continuations.
std::vector<InputGroup> group_inputs(const std::vector<std::string>& captures);

// Throws std::invalid_argument naming the first two groups whose outputs would have the
// same name (two captures of one file name converted into one folder), before anything is
// written. `stems` holds each group's output name without its
// extension, as output_naming gives it.
void refuse_shared_outputs(const std::vector<InputGroup>& groups, const std::vector<std::string>& stems,
                           CaptureFormat format);

}  // namespace sensor::capture_formats
