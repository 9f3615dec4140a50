// `kelvana export`: the progress view, and the command run as the tool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/capture_builder.h"
#include "tools/kelvana/export_command.h"

namespace {

namespace fs = std::filesystem;

// Returns everything the view printed during drive, captured in a memory stream instead of a real
// terminal.
std::string render(bool terminal, void (*drive)(kelvana::ExportProgressView&)) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    {
        // The view lives in its own block so that it is gone before the stream it writes to is
        // closed.
        kelvana::ExportProgressView view(out, terminal);
        drive(view);
    }
    // Closing the stream brings text and size up to date, so the string is built only after it;
    // the buffer is then ours to free.
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

// The arguments are done, total and rows. 50 of 1000 is 5 %, still in the first tenth, while 990
// is 99 % and jumps over several tenths at once.
void drive_progress(kelvana::ExportProgressView& view) {
    view.update(0, 1000, 0);
    view.update(50, 1000, 10);
    view.update(120, 1000, 30);  // crosses 10 %
    view.update(990, 1000, 400);
    view.update(1000, 1000, 410);
    view.finish();
}

TEST(ExportProgressView, PlainLinesPerTenthOffATerminal) {
    // Five updates give four lines: 5 % prints nothing, 12 % prints as 10 %, and the jump to 99 %
    // prints 90 % without catching up on the tenths between.
    EXPECT_EQ(render(false, drive_progress), "0% (0 rows)\n10% (30 rows)\n90% (400 rows)\n100% (410 rows)\n");
}

TEST(ExportProgressView, BarRedrawnInPlaceOnATerminal) {
    const std::string s = render(true, drive_progress);
    EXPECT_TRUE(s.starts_with("\r[..............................]   0%  0 rows\r[")) << s;
    // The bar has 30 cells and rounds down: 12 % of 30 is 3.6, drawn as three.
    EXPECT_NE(s.find("\r[###...........................]  12%  30 rows"), std::string::npos);
    EXPECT_TRUE(s.ends_with("\r[##############################] 100%  410 rows\n")) << s;
}

struct ToolRun {
    // Stays -1 if the tool cannot be started, and is -1 as well if a signal ended it.
    int status = -1;
    std::string out;
};

ToolRun run_tool(const std::string& args) {
    ToolRun r;
    FILE* pipe = ::popen((std::string(KELVANA_TOOL_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    // Output is read to its end before pclose, so the tool cannot stall on a full pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

TEST(KelvanaExport, ConvertsACaptureAndPrintsTheRowCount) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_export_cmd_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string bin = (dir / "cap.bin").string();
    capture_fixture::CaptureBuilder c;
    // The header is no row: one event and two data records make the three rows expected.
    c.header(1700000000000).event(1700000000001, "connect").data(1700000000002, {0x01}).data(1700000000003, {0x02});
    c.write(bin);

    const auto ok = run_tool("export " + bin);
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("100% (3 rows)\n"), std::string::npos) << ok.out;  // piped: plain lines
    // Without --out the CSV lands beside the capture, under the same name with a new extension.
    EXPECT_NE(ok.out.find("3 rows written to " + (dir / "cap.csv").string() + "\n"), std::string::npos) << ok.out;
    EXPECT_TRUE(fs::exists(dir / "cap.csv"));

    const auto given = run_tool("export " + bin + " --out " + (dir / "given.csv").string());
    EXPECT_EQ(given.status, 0) << given.out;
    EXPECT_TRUE(fs::exists(dir / "given.csv"));

    fs::remove_all(dir);
}

// What is not a capture is refused with what is wrong with it, and no CSV is left behind.
TEST(KelvanaExport, RefusesWhatIsNotACaptureAndLeavesNothing) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_export_refusal_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // Makes the parent as well, and a directory whose name ends like a capture's.
    fs::create_directories(dir / "folder.bin");
    {
        std::FILE* f = std::fopen((dir / "garbage.bin").c_str(), "wb");
        std::fputs("this is a text file, not a recording\n", f);
        std::fclose(f);
    }
    struct Case {
        const char* file;
        const char* says;
    };
    for (const auto& c : {Case{"none.bin", "no such file"}, Case{"garbage.bin", "not a capture file"},
                          Case{"folder.bin", "a directory, not a capture file"}}) {
        const std::string path = (dir / c.file).string();
        const auto r = run_tool("export " + path);
        EXPECT_EQ(r.status, 1) << c.file << "\n" << r.out;
        EXPECT_NE(r.out.find("export failed: " + path + ": " + c.says + "\n"), std::string::npos) << r.out;
        // This is the path a successful export would have used, such as garbage.csv for
        // garbage.bin.
        EXPECT_FALSE(fs::exists(fs::path(path).replace_extension(".csv"))) << c.file;
    }
    fs::remove_all(dir);
}

}  // namespace
