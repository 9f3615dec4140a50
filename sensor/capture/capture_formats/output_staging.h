#pragma once
// Output files written under a temporary name in their own folder and renamed into
// place only once the whole conversion succeeded: a failed or interrupted conversion
// leaves nothing behind, and an existing file stays as it was unless replacing was
// asked for. "-" names standard output, written as it goes.
#include <string>
#include <system_error>
#include <vector>

namespace sensor::capture_formats {

inline constexpr const char* STANDARD_OUTPUT = "-";

// Throws std::system_error when `folder` ("" is the working folder) is not a folder
// this process can create files in.
void require_writable_folder(const std::string& folder);

// What a commit did to, or could not do to, the earlier files of a recording it replaced.
struct StagedNote {
    std::string file;  // the first file of the recording, as staged
    std::string text;
};

class StagedOutputs {
public:
    // `inputs`: every capture the conversion reads, which no output may be under any path
    // (another name for one, a link to one, is the same file).
    explicit StagedOutputs(bool replace, std::vector<std::string> inputs = {});
    ~StagedOutputs();  // removes what was staged and not committed
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    // The path to write for `final_path`. Throws std::invalid_argument when the final file
    // is one of the inputs or any other capture (replacing or not), exists and replacing
    // was not asked for, or when two outputs share a name.
    std::string stage(const std::string& final_path);
    // stage() for the first file of a recording that may go on in next files (part_path).
    // The next files of an earlier export of that name (named as part_number reads them, and
    // EDF+ or BDF+ files) are its files too: refused as an existing file is unless replacing;
    // when replacing, those this conversion does not write are removed once it committed.
    std::string stage_recording(const std::string& final_path);
    // Removes the files staged from the `count`th on (written, and closed, by a conversion
    // started again), which may then be staged anew.
    void discard_since(std::size_t count);
    // Renames every staged file into place; throws std::invalid_argument, renaming none, when
    // a final file has become a capture since it was staged, and std::system_error, having
    // removed the files it had put in place where no file stood before. Then removes the
    // earlier next files of the recordings it replaced, and says which (or which could not be).
    std::vector<StagedNote> commit();
    const std::vector<std::string>& final_paths() const { return _finals; }
    // Throws `error` again, naming each staged file by its final name, the one the user gave
    // or will find: a failure met while writing names the temporary file.
    [[noreturn]] void rethrow_naming_finals(const std::system_error& error) const;

private:
    void refuse_input(const std::string& final_path) const;
    static void refuse_capture(const std::string& final_path);
    // The earlier next files of the recording whose first file is `final_path`, in part order.
    std::vector<std::string> earlier_parts(const std::string& final_path) const;

    bool _replace;
    std::vector<std::string> _inputs;
    std::vector<std::string> _finals;
    std::vector<std::string> _temporaries;
    std::vector<bool> _replacing;  // the final file existed when staged
    std::vector<bool> _recording;  // staged by stage_recording
    bool _committed = false;
};

}  // namespace sensor::capture_formats
