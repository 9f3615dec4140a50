// Line format, level names, the safe file-name prefix and path joining.
#include "sensor/base/trace_log/file_naming.h"
#include "kelvana/log_record.h"
#include "trace_log_fixture.h"

#include <stdexcept>

namespace sensor {
namespace {

using testing::local_time;

// Every case compares the whole line, newline included, because the formatter itself ends the
// line. Microseconds are cut to milliseconds: 999999 prints as .999, where rounding would need a
// carry into the next second, and 500 prints as .000. A level without a name of its own, 25 here,
// prints as its number.
TEST(LogLineFormat, TimeLevelLoggerAndMessage) {
    struct Case {
        int level;
        const char* logger;
        long micros;
        const char* expected;
    };
    const Case cases[] = {
        {LEVEL_DEBUG, "kelvana", 0, "2025-03-04 05:06:07.000 [DEBUG] [kelvana] [T] m\n"},
        // 89.9 ms is truncated, never rounded up.
        {DATA_LOG_LEVEL, "kelvana", 89900, "2025-03-04 05:06:07.089 [DATA] [kelvana] [T] m\n"},
        {LEVEL_INFO, "kelvana_controller", 999999, "2025-03-04 05:06:07.999 [INFO] [kelvana_controller] [T] m\n"},
        {LEVEL_WARNING, "kelvana.profile.aa:bb", 1000, "2025-03-04 05:06:07.001 [WARNING] [kelvana.profile.aa:bb] [T] m\n"},
        {LEVEL_ERROR, "kelvana", 500, "2025-03-04 05:06:07.000 [ERROR] [kelvana] [T] m\n"},
        {25, "kelvana", 0, "2025-03-04 05:06:07.000 [Level 25] [kelvana] [T] m\n"},
    };
    for (const Case& c : cases) {
        LogRecord record{c.logger, c.level, local_time(5, 6, 7, c.micros), "[T] m", {}};
        EXPECT_EQ(format_log_line(record), c.expected) << c.level;
    }
}

TEST(LogLineFormat, ExceptionTextFollowsOnItsOwnLines) {
    LogRecord record{"kelvana", LEVEL_ERROR, local_time(23, 59, 59), "[T] ", {}};
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // The text has to be taken inside the handler, since the exception is no longer current
        // once the catch block ends. The record then carries it as a plain string and can be
        // formatted later.
        record.exc_text = render_current_exception();
    }
    EXPECT_EQ(format_log_line(record), "2025-03-04 23:59:59.000 [ERROR] [kelvana] [T] \nstd::runtime_error: boom\n");
    EXPECT_EQ(render_current_exception(), "");  // none being handled
}

// Each pair of dots and each separator is replaced character by character, so "../../etc/passwd"
// starts with 2+1+2+1 = 6 underscores. A single dot stays, which is why "..." becomes "__.". A
// control character of several bytes gives one underscore, not one per byte.
TEST(SafeFilePrefix, KeepsSafeNamesAndNeutralisesEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Dev", "Dev"},
        {"ZAQ-EEG 01", "ZAQ-EEG 01"},
        {"Gerät.v2", "Gerät.v2"},
        {"", ""},
        {"../../etc/passwd", "______etc_passwd"},
        {"..", "__"},
        {"a\\b/c", "a_b_c"},
        {"dev\nname\t\x7f", "dev_name__"},
        {std::string("a\0b", 3), "a_b"},
        {"...", "__."},
        {"nel\xC2\x85" "csi\xC2\x9B" "2J", "nel_csi_2J"},  // C1 controls
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a_b_"},     // line and paragraph separators
        {"gnp\xE2\x80\xAE" "exe.txt", "gnp_exe.txt"},     // right-to-left override
        {"\xE2\x81\xA7" "a\xE2\x81\xA9", "_a_"},            // isolate and its end
        {"bad\xFF", "bad_"},                         // not UTF-8
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_prefix(in), out) << in;
}

// An empty directory must give the bare name: adding the separator there would turn a relative
// name into a path at the file system's root.
TEST(JoinPath, OneSeparatorBetweenDirectoryAndName) {
    EXPECT_EQ(join_path("/a/b", "f.txt"), "/a/b/f.txt");
    EXPECT_EQ(join_path("/a/b/", "f.txt"), "/a/b/f.txt");
    EXPECT_EQ(join_path("", "f.txt"), "f.txt");
}

}  // namespace
}  // namespace sensor
