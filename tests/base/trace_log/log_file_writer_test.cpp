// The file writer and its bounded queue: which record is dropped when full, and
// that stopping writes every record queued before the stop.
#include "sensor/base/trace_log/log_file_writer.h"
#include "trace_log_fixture.h"

#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace sensor {
namespace {

using namespace std::chrono_literals;
using testing::read_lines;
namespace fs = std::filesystem;

class LogFileWriterTest : public testing::TraceLogTest {};

LogRecord rec(int n) { return LogRecord{"kelvana", LEVEL_INFO, testing::local_time(1, 2, 3), "r" + std::to_string(n), {}}; }

TEST_F(LogFileWriterTest, FullQueueDropsTheNewestRecord) {
    auto queue = std::make_shared<RecordQueue>(3);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(offer_record(*queue, rec(n)), n <= 3) << n;

    const std::string path = (root / "w.txt").string();
    LogFileWriter writer(path, queue);
    writer.stop();
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2025-03-04 01:02:03.000 [INFO] [kelvana] r1");
    EXPECT_EQ(lines[2], "2025-03-04 01:02:03.000 [INFO] [kelvana] r3");
}

TEST_F(LogFileWriterTest, StopWritesEverythingQueuedAndLaterRecordsWaitForTheNextWriter) {
    auto queue = std::make_shared<RecordQueue>(LOG_QUEUE_MAXSIZE);
    const std::string first = (root / "first.txt").string();
    const std::string second = (root / "second.txt").string();
    {
        LogFileWriter writer(first, queue);
        EXPECT_EQ(detail::live_writer_count(), 1);
        for (int n = 0; n < 500; ++n) offer_record(*queue, rec(n));
        writer.stop();
        EXPECT_EQ(detail::live_writer_count(), 0);
    }
    EXPECT_EQ(read_lines(first).size(), 500u);

    offer_record(*queue, rec(9999));
    LogFileWriter next(second, queue);
    next.stop();
    EXPECT_EQ(read_lines(second), std::vector<std::string>{"2025-03-04 01:02:03.000 [INFO] [kelvana] r9999"});
}

TEST_F(LogFileWriterTest, AppendsToAnExistingFileAndReportsAnUnopenablePath) {
    const std::string path = (root / "a.txt").string();
    { std::ofstream(path) << "earlier\n"; }
    auto queue = std::make_shared<RecordQueue>(10);
    offer_record(*queue, rec(1));
    LogFileWriter(path, queue).stop();
    EXPECT_EQ(read_lines(path).size(), 2u);
    EXPECT_EQ(read_lines(path)[0], "earlier");

    try {
        LogFileWriter bad(root.string(), queue);  // a directory
        FAIL() << "opening a directory must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(detail::live_writer_count(), 0);
}

// The two processes append to one common log (and one device file) through their own
// writers; a long line (an exception trace, a data dump) must still land in one piece.
TEST_F(LogFileWriterTest, TwoWritersOnOneFileNeverSplitALine) {
    const std::string path = (root / "shared.txt").string();
    constexpr int kLines = 200;
    const std::string body_a(20000, 'a');
    const std::string body_b(20000, 'b');
    auto qa = std::make_shared<RecordQueue>(kLines + 1);
    auto qb = std::make_shared<RecordQueue>(kLines + 1);
    for (int n = 0; n < kLines; ++n) {
        offer_record(*qa, LogRecord{"kelvana", LEVEL_INFO, testing::local_time(1, 2, 3), body_a, {}});
        offer_record(*qb, LogRecord{"kelvana", LEVEL_INFO, testing::local_time(1, 2, 3), body_b, {}});
    }
    {
        LogFileWriter a(path, qa);
        LogFileWriter b(path, qb);
        std::thread stop_a([&] { a.stop(); });
        b.stop();
        stop_a.join();
    }
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), size_t(2 * kLines));
    const std::string prefix = "2025-03-04 01:02:03.000 [INFO] [kelvana] ";
    size_t whole = 0;
    for (const auto& line : lines) whole += line == prefix + body_a || line == prefix + body_b;
    EXPECT_EQ(whole, lines.size());
}

// A file that stops taking lines (a full disk, the process's file-size limit, the file removed
// with its directory while open) is reported once, while logging goes on without waiting.
TEST_F(LogFileWriterTest, AFileThatStopsTakingLinesIsReportedOnceAndLoggingGoesOn) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void()> after_first_line;  // what breaks the file once it took a line
    };
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct Restore {
        rlimit limit;
        void (*xfsz)(int) = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, xfsz);
            TraceLog::set_application_sink(nullptr);
        }
    } restore{old_limit};
    const std::vector<Case> cases = {
        {"full disk", "/dev/full", [] {}},
        {"size limit", (root / "limited.txt").string(),
         [&] {
             rlimit small = old_limit;
             small.rlim_cur = 1;  // below the file's size: every later write fails
             ::setrlimit(RLIMIT_FSIZE, &small);
         }},
        {"removed", (root / "gone" / "log.txt").string(), [&] { fs::remove_all(root / "gone"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(root / "gone");
        std::mutex mutex;
        std::condition_variable reported;
        std::vector<std::string> reports;
        TraceLog::set_application_sink([&](const LogRecord& r) {
            if (r.message.find("Log file is not being written") == std::string::npos) return;
            std::lock_guard lock(mutex);
            reports.push_back(r.message);
            reported.notify_all();
        });
        auto queue = std::make_shared<RecordQueue>(LOG_QUEUE_MAXSIZE);
        LogFileWriter writer(c.path, queue);
        offer_record(*queue, rec(0));
        if (c.path != "/dev/full") {
            for (int i = 0; i < 60000 && fs::file_size(c.path) == 0; ++i) std::this_thread::sleep_for(1ms);
            ASSERT_GT(fs::file_size(c.path), 0u);
        }
        c.after_first_line();
        // A removed file is looked at once a second: records keep coming until it is.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        std::unique_lock lock(mutex);
        for (int n = 1; reports.empty() && std::chrono::steady_clock::now() < give_up; ++n) {
            offer_record(*queue, rec(n));
            reported.wait_for(lock, 10ms);
        }
        lock.unlock();
        for (int n = 0; n < 50; ++n) offer_record(*queue, rec(n));
        writer.stop();
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        TraceLog::set_application_sink(nullptr);  // before the reports it fills go
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("[TraceLog] Log file is not being written, its later lines are lost: " + c.path + " ("),
                  std::string::npos)
            << reports[0];
    }
}

}  // namespace
}  // namespace sensor
