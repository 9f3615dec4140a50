#pragma once
// The runs of lost samples of one kind, set aside in a file as they come instead of held:
// a day with a rising loss has a million of them. The file lies beside the output (removed
// with this object), or is an anonymous temporary file for a read that writes nothing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace sensor::capture_formats {

struct LostRun {
    double onset_s = 0.0;
    double duration_s = 0.0;
    std::int64_t samples = 0;
    bool bad = true;
};

class RunSpill {
public:
    // `path` empty: an anonymous temporary file. Nothing is created before the first run.
    explicit RunSpill(std::string path = {});
    ~RunSpill();
    RunSpill(const RunSpill&) = delete;
    RunSpill& operator=(const RunSpill&) = delete;

    void append(const LostRun& run);
    std::uint64_t size() const { return _count; }
    // Whether every run's onset is no earlier than the one before it.
    bool in_order() const { return _in_order; }
    // Reads the runs from the first: next() gives each in turn, false after the last.
    void rewind();
    bool next(LostRun& run);
    // Forgets every run.
    void clear();
    void swap(RunSpill& other) noexcept;

private:
    std::string _path;
    std::FILE* _file = nullptr;
    std::filesystem::path _anonymous_dir;  // where an anonymous file lies, if anywhere
    std::uint64_t _count = 0;
    std::uint64_t _read = 0;
    double _last_onset_s = 0.0;
    bool _in_order = true;
    bool _reading = false;
};

}  // namespace sensor::capture_formats
