/*
 * Builds what a capture file should hold, watches what is logged and makes file operations fail on
 * cue. The byte helpers write integers low byte first and can be joined into a whole file, which
 * the fixture stores or reads back in a directory of its own per test. The log helper takes over
 * the sink for its lifetime, then gives the former one back. The failing file wraps a real one and
 * counts calls in a plan shared with the test, so the counts carry on across the files one opener
 * creates.
 */
#pragma once
// Shared helpers of the capture tests: a private temporary directory, hand-built
// record bytes, a log sink that keeps the lines, and a file that fails on command.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/capture_file.h"
#include "sensor/capture/capture_writer/capture_log.h"

namespace cw = sensor::capture_writer;

namespace capture_test {

using Bytes = std::vector<std::uint8_t>;

// What the writer's clock answers in the tests that fix it.
inline constexpr std::uint64_t FIXED_CLOCK_MS = 1000;

inline Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Low byte first: 0x0102 with width 4 gives 02 01 00 00. Bits above the width are dropped, and
// width must not exceed 8, as a shift by 64 is undefined.
inline void append_le(Bytes& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// One record exactly as it lies in a file, built without the codec under test.
inline Bytes record_bytes(std::uint8_t type, std::uint64_t ts, const Bytes& payload) {
    // Braces make one byte holding `type`; parentheses would make `type` zero bytes. With 8 bytes
    // of time and 4 of length after it, the payload starts at offset 13.
    Bytes out{type};
    append_le(out, ts, 8);
    append_le(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes header_payload(std::uint64_t first, std::uint64_t last) {
    Bytes out;
    append_le(out, first, 8);
    append_le(out, last, 8);
    return out;
}

inline Bytes precise_payload(std::uint64_t perf_ns) {
    Bytes out;
    append_le(out, perf_ns, 8);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `at` throws on a short buffer instead of reading past it. The cast comes before the shift
// because a byte promotes to int, too narrow for shifts up to 56.
inline std::uint64_t u64_at(const Bytes& b, std::size_t off) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(b.at(off + i)) << (8 * i);
    return v;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised tests have '/' in their names, which would turn one name into nested
        // directories.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = std::filesystem::temp_directory_path() / ("kelvana_capture_" + std::to_string(::getpid()) + "_" + name);
        // A crashed run with the same process id may have left files here.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static void write_file(const std::string& p, const Bytes& b) {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    static Bytes read_file(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    std::filesystem::path dir_;
};

// Keeps every capture log line while alive.
class LogCapture {
public:
    using Level = cw::capture_log::Level;
    LogCapture() {
        // The sink holds `this`, so the object must stay put until the destructor restores
        // `previous_`; nested captures must end in reverse order.
        previous_ = cw::capture_log::set_sink([this](Level level, std::string_view msg) {
            std::lock_guard lk(mutex_);
            lines_.emplace_back(level, std::string(msg));
        });
    }
    ~LogCapture() { cw::capture_log::set_sink(std::move(previous_)); }

    // Returns a copy made under the lock, so a test can walk it while other threads still log.
    std::vector<std::pair<Level, std::string>> lines() const {
        std::lock_guard lk(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Level, std::string>> lines_;
    cw::capture_log::Sink previous_;
};

// A real file whose operations fail with a chosen error number once a countdown runs out.
struct FaultPlan {
    int fail_write_at = 0;  // 1-based call number of write() that fails; 0 = never
    int fail_flush_at = 0;
    int fail_seek_at = 0;
    int error = EIO;
    std::function<void()> before_flush;  // runs inside every flush, e.g. to hold the flusher
    std::atomic<int> writes{0}, flushes{0}, seeks{0};
};

// A plan whose first flush fails with `error`.
inline std::shared_ptr<FaultPlan> first_flush_fails(int error) {
    auto plan = std::make_shared<FaultPlan>();
    plan->fail_flush_at = 1;
    plan->error = error;
    return plan;
}

class FaultyFile final : public cw::CaptureFile {
public:
    FaultyFile(std::unique_ptr<cw::CaptureFile> inner, std::shared_ptr<FaultPlan> plan)
        : inner_(std::move(inner)), plan_(std::move(plan)) {}

    void write(std::span<const std::uint8_t> b) override {
        // Counted and checked before the real file is touched, so a failed call leaves no bytes
        // behind.
        check(++plan_->writes, plan_->fail_write_at, "write");
        inner_->write(b);
    }
    void flush() override {
        // Runs before the count goes up: while a flush is held here, `flushes` does not yet
        // include it.
        if (plan_->before_flush) plan_->before_flush();
        check(++plan_->flushes, plan_->fail_flush_at, "flush");
        inner_->flush();
    }
    void seek(std::uint64_t off) override {
        check(++plan_->seeks, plan_->fail_seek_at, "seek");
        inner_->seek(off);
    }
    std::uint64_t seek_end() override { return inner_->seek_end(); }
    std::size_t read(std::span<std::uint8_t> b) override { return inner_->read(b); }
    void close() override { inner_->close(); }

private:
    // The failure lasts: with `at` = 3, calls 1 and 2 pass, the third and each later one throw.
    void check(int n, int at, const char* op) {
        if (at != 0 && n >= at) throw std::system_error(plan_->error, std::generic_category(), op);
    }
    std::unique_ptr<cw::CaptureFile> inner_;
    std::shared_ptr<FaultPlan> plan_;
};

inline cw::CaptureFileOpener faulty_opener(std::shared_ptr<FaultPlan> plan) {
    return [plan](const std::string& path, cw::CaptureOpenMode mode) -> std::unique_ptr<cw::CaptureFile> {
        return std::make_unique<FaultyFile>(cw::open_stdio_capture_file(path, mode), plan);
    };
}

}  // namespace capture_test
