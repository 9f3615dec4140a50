// Exporting a finished capture: a copy where nothing is, this recording appended (and
// the first header's span widened) where a capture already is.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>

#include "sensor/capture/capture_recording/capture_export.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "tests/capture/capture_recording/recording_test_support.h"

namespace {

using namespace recording_test;
namespace cw = sensor::capture_writer;

Bytes record(int type, uint64_t ts, const Bytes& payload) {
    const auto head = cw::pack_record_header({static_cast<uint8_t>(type), ts, static_cast<uint32_t>(payload.size())});
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes header(uint64_t first, uint64_t last) {
    const auto p = cw::pack_header_payload({first, last});
    return record(cw::BIN_RECORD_HEADER, 1, Bytes(p.begin(), p.end()));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ExportCapture, CopiesWhereNothingIsAndAppendsWhereACaptureIs) {
    const Bytes recording = header(10000, 15000) + record(cw::BIN_RECORD_DATA, 10000, {1}) +
                            record(cw::BIN_RECORD_DATA, 15000, {2});
    const Bytes earlier_body = record(cw::BIN_RECORD_DATA, 2000, {7}) + record(cw::BIN_RECORD_DATA, 9000, {8});
    const Bytes not_a_header = record(cw::BIN_RECORD_DATA, 5, {9});
    struct Case {
        const char* name;
        std::optional<Bytes> existing;  // none: no file there
        Bytes expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, recording},
        {"empty file", Bytes{}, recording},
        {"earlier capture: span widened", header(2000, 9000) + earlier_body,
         header(2000, 15000) + earlier_body + recording},
        {"earlier capture without data", header(0, 0), header(10000, 15000) + recording},
        {"earlier capture ending later", header(2000, 20000) + earlier_body,
         header(2000, 20000) + earlier_body + recording},
        {"first record no header: appended only", not_a_header, not_a_header + recording},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("export");
        const std::string source = dir / "source.bin", target = dir / "out/target.bin";
        write_file(source, recording);
        if (c.existing) {
            std::filesystem::create_directories(dir.path / "out");
            write_file(target, *c.existing);
        }
        sensor::capture_recording::export_capture(source, target);
        EXPECT_EQ(read_file(target), c.expected);
        EXPECT_EQ(read_file(source), recording);
    }
}

TEST(ExportCapture, UnwritableDestinationThrowsAndLeavesTheSource) {
    TempDir dir("export_fail");
    const std::string source = dir / "source.bin";
    write_file(source, header(1, 2));
    write_file(dir / "blocker", Bytes{1});
    EXPECT_ANY_THROW(sensor::capture_recording::export_capture(source, dir / "blocker/x.bin"));
    EXPECT_EQ(read_file(source), header(1, 2));
}

// The destination is refused, and both files stay as they were: one that is the source
// itself (reached by another path, a symbolic or a hard link) would grow onto itself and
// then be removed as the source; one ending in a record cut short would hide what is
// appended behind the damage.
TEST(ExportCapture, RefusesTheSourceItselfAndADestinationEndingInACutRecord) {
    const Bytes recording = header(10000, 15000) + record(cw::BIN_RECORD_DATA, 10000, {1});
    const Bytes cut_short = header(2000, 9000) + Bytes{cw::BIN_RECORD_DATA, 0, 0};
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&, const std::string& source)> destination;
    };
    const Case cases[] = {
        {"same path", [](const TempDir&, const std::string& source) { return source; }},
        {"another path to it",
         [](const TempDir& dir, const std::string&) { return dir / "sub/../source.bin"; }},
        {"symbolic link",
         [](const TempDir& dir, const std::string& source) {
             std::filesystem::create_symlink(source, dir / "link.bin");
             return dir / "link.bin";
         }},
        {"hard link",
         [](const TempDir& dir, const std::string& source) {
             std::filesystem::create_hard_link(source, dir / "hard.bin");
             return dir / "hard.bin";
         }},
        {"ends in a cut record",
         [&](const TempDir& dir, const std::string&) {
             write_file(dir / "cut.bin", cut_short);
             return dir / "cut.bin";
         }},
        {"shorter than a record header",
         [&](const TempDir& dir, const std::string&) {
             write_file(dir / "stub.bin", Bytes{3, 0, 0});
             return dir / "stub.bin";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("export_refused");
        std::filesystem::create_directories(dir.path / "sub");
        const std::string source = dir / "source.bin";
        write_file(source, recording);
        const std::string target = c.destination(dir, source);
        const Bytes before = read_file(target);
        EXPECT_THROW(sensor::capture_recording::export_capture(source, target), std::system_error);
        EXPECT_EQ(read_file(source), recording);
        EXPECT_EQ(read_file(target), before);
    }
}

// Every write that would take a file past `bytes` fails, as on a disk that has filled up.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &_saved);
        _handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not the signal's end of the process
        rlimit limit = _saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_saved);
        std::signal(SIGXFSZ, _handler);
    }

private:
    rlimit _saved{};
    void (*_handler)(int) = SIG_DFL;
};

// The export fails part way: the destination is left as it was, the source whole. A cut copy
// would pass for a whole capture, and a cut record would swallow what a later connection
// appends to the same path.
TEST(ExportCapture, AFullDiskLeavesTheDestinationAsItWas) {
    Bytes recording = header(10000, 15000);
    for (uint64_t ts = 10000; ts <= 15000; ts += 10) recording = recording + record(cw::BIN_RECORD_DATA, ts, Bytes(40, 7));
    const Bytes earlier = header(2000, 9000) + record(cw::BIN_RECORD_DATA, 2000, {7});
    struct Case {
        const char* name;
        std::optional<Bytes> existing;  // none: no file there
    };
    const Case cases[] = {{"no file", std::nullopt}, {"empty file", Bytes{}}, {"earlier capture", earlier}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("export_full");
        const std::string source = dir / "source.bin", target = dir / "target.bin";
        write_file(source, recording);
        if (c.existing) write_file(target, *c.existing);
        {
            FileSizeLimit full(recording.size() / 2);
            EXPECT_ANY_THROW(sensor::capture_recording::export_capture(source, target));
        }
        if (c.existing) EXPECT_EQ(read_file(target), *c.existing);
        else EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_EQ(read_file(source), recording);
    }
}

}  // namespace
