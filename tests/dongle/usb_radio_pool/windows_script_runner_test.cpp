/*
 * Tests how the module runs its PowerShell scripts and reads what they say. The first part covers
 * the status query: its JSON is normalised to a total and a device array, and an unusable answer
 * becomes a warning and no status. The second part covers the repair scripts, which an
 * administrator runs directly and other users through an elevated second PowerShell. That one's
 * output comes back through a log file in the temp folder, so quoting, stale logs and text
 * decoding are checked as well.
 */
#include "sensor/dongle/usb_radio_pool/windows_pnp_status.h"
#include "sensor/dongle/usb_radio_pool/windows_script_runner.h"

#include "tests/dongle/usb_radio_pool/fake_host.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor::usb_radio_pool {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

TEST(PnpDongleStatus, AnswersAreNormalised) {
    struct Row {
        const char* output;
        int64_t total;
        const char* devices;
    };
    // PowerShell may write a one-element list as a bare object, so a single object or non-empty
    // string is wrapped in an array, while null, false, {} and "" become an empty one. Totals are
    // cut toward zero, 2.9 to 2 and -1.5 to -1, and numeric strings may have spaces around them.
    const std::vector<Row> rows = {
        {R"({"total":1,"devices":{"instance_id":"A","problem":22}})", 1, R"([{"instance_id":"A","problem":22}])"},
        {R"({"total":2,"devices":[{"instance_id":"A"},{"instance_id":"B"}]})", 2, R"([{"instance_id":"A"},{"instance_id":"B"}])"},
        {R"({"total":1})", 1, "[]"},
        {R"({"total":1,"devices":null})", 1, "[]"},
        {R"({"devices":[]})", 0, "[]"},
        {R"({"total":null,"devices":{}})", 0, "[]"},
        {R"({"total":false,"devices":false})", 0, "[]"},
        {R"({"total":"3","devices":""})", 3, "[]"},
        {R"({"total":" 4 "})", 4, "[]"},
        {R"({"total":2.9})", 2, "[]"},
        {R"({"total":-1.5})", -1, "[]"},
        {R"({"total":2,"devices":"USB\\X"})", 2, R"(["USB\\X"])"},
        {" \r\n{\"total\":1}\r\n ", 1, "[]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.output);
        const auto status = parse_pnp_dongle_status(row.output);
        EXPECT_EQ(status.total, row.total);
        EXPECT_EQ(status.devices, Json::parse(row.devices));
    }
    // The line is fine: false counts as 0 but true is refused, and the number 2.9 is accepted but
    // the string "1.5" is not. Non-object roots and cut-off JSON throw too.
    for (const char* bad : {"", "   ", "[1,2]", "\"text\"", "{\"total\":\"two\"}", "{\"total\":[1]}", "{\"total\":{\"a\":1}}",
                            "{\"total\":true}", "{\"total\":1", "{\"total\":\"1.5\"}"}) {
        EXPECT_THROW(parse_pnp_dongle_status(bad), std::exception) << bad;
    }
}

TEST(PnpDongleStatus, QueryRunsTheScriptUnelevatedAndWarnsWhenItHasNoStatus) {
    {
        LogCapture log;
        FakeHost fake("win32");
        EXPECT_EQ(_windows_pnp_dongle_status(fake.host()), std::nullopt);  // no script: says which
        // The missing script is found before anything is launched.
        EXPECT_THAT(fake.runner->runs, IsEmpty());
        EXPECT_THAT(log.warnings(),
                    ElementsAre("dongle check script not found: " + (fake.tools.path() / "check_dongle_status.ps1").string()));
    }
    {
        LogCapture log;
        FakeHost fake("win32");
        fake.add_script("check_dongle_status.ps1");
        // Neither the exit code 3 nor the stderr text may spoil a readable answer or cause a log
        // line.
        fake.runner->on_run = [](const auto&) { return ProcessOutput{3, R"({"total":1,"devices":[]})", "warning text"}; };
        const auto status = _windows_pnp_dongle_status(fake.host());
        ASSERT_TRUE(status);  // a failing exit code with a usable answer still counts
        EXPECT_EQ(status->total, 1);
        const std::string script = (fake.tools.path() / "check_dongle_status.ps1").string();
        // This host has no administrator rights, yet the command is the direct one, so a mere
        // status check raises no elevation prompt.
        EXPECT_THAT(fake.runner->runs,
                    ElementsAre(std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script, "-Json"}));
        EXPECT_THAT(log.lines(), IsEmpty());
    }
    // An empty output and a root that is an array both count as no usable data.
    for (const char* output : {"", "[{\"total\":1}]"}) {
        LogCapture log;
        FakeHost fake("win32");
        fake.add_script("check_dongle_status.ps1");
        fake.runner->on_run = [&](const auto&) { return ProcessOutput{7, output, ""}; };
        EXPECT_EQ(_windows_pnp_dongle_status(fake.host()), std::nullopt);
        ASSERT_EQ(log.warnings().size(), 1u);
        EXPECT_THAT(log.warnings()[0], StartsWith("PnP dongle status check returned no usable data (exit 7): "));
        // The reason after the prefix is not fixed, but it must not be empty.
        EXPECT_GT(log.warnings()[0].size(), std::string("PnP dongle status check returned no usable data (exit 7): ").size());
    }
    {
        LogCapture log;
        FakeHost fake("win32");
        fake.add_script("check_dongle_status.ps1");
        // The body only throws, so without the stated return type the lambda would return void.
        fake.runner->on_run = [](const auto&) -> ProcessOutput { throw LaunchError("powershell not found"); };
        EXPECT_EQ(_windows_pnp_dongle_status(fake.host()), std::nullopt);
        EXPECT_THAT(log.warnings(), ElementsAre("PnP dongle status check failed: powershell not found"));
    }
}

TEST(ScriptRunner, AdministratorRunsTheScriptDirectlyWithWholeOutput) {
    FakeHost fake("win32");
    fake.admin = true;
    // Longer than the 2000 characters kept of an elevated run's log, which shows that a direct run
    // is not cut.
    const std::string long_out(3000, 'o');
    fake.runner->on_run = [&](const auto&) { return ProcessOutput{4, "  " + long_out, "err\n"}; };
    const auto [code, detail] = _run_tool_ps1(fake.host(), "C:/kit/tools/check_dongle_status.ps1", {"-Recover"});
    EXPECT_EQ(code, 4);
    // Spaces in front and the newline at the end are trimmed, and the two streams are joined
    // without a separator.
    EXPECT_EQ(detail, long_out + "err");  // output first, not cut
    EXPECT_THAT(fake.runner->runs, ElementsAre(std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                                                        "-File", "C:/kit/tools/check_dongle_status.ps1", "-Recover"}));

    fake.runner->on_run = [](const auto&) -> ProcessOutput { throw LaunchError("not found"); };
    // A failed launch is turned into exit code 1 and a message that names the script without its
    // folder.
    EXPECT_EQ(_run_tool_ps1(fake.host(), "C:/kit/tools/setup_dongle_winusb.ps1"),
              std::make_pair(1, std::string("failed to launch setup_dongle_winusb.ps1: not found")));
}

// The outer command starts the elevated PowerShell; these are its exact texts.
TEST(ScriptRunner, ElevatedCommandTexts) {
    // Ends inside the literal that holds the inner command, which is why quotes in the inner text
    // appear doubled in the expected strings.
    const std::string head =
        "try { $p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru -ArgumentList "
        "@('-NoProfile','-ExecutionPolicy','Bypass','-Command','";
    // -ErrorAction Stop sends a declined prompt to the catch block, which gives exit code 1 and
    // the message on stderr. Otherwise the elevated process's own exit code is passed on.
    const std::string tail = "') -ErrorAction Stop; exit $p.ExitCode } catch { Write-Error $_.Exception.Message; exit 1 }";
    // An empty argument list leaves two spaces before the redirection; the -Recover text below has
    // one on either side of the argument.
    EXPECT_EQ(elevated_outer_command("C:\\kit\\tools\\setup_dongle_winusb.ps1", {}, "C:\\Temp\\kelvana_setup_dongle_winusb.log"),
              head + "& ''C:\\kit\\tools\\setup_dongle_winusb.ps1''  *> ''C:\\Temp\\kelvana_setup_dongle_winusb.log''; exit $LASTEXITCODE" + tail);
    EXPECT_EQ(elevated_outer_command("C:\\t\\check_dongle_status.ps1", {"-Recover"}, "C:\\Temp\\kelvana_check_dongle_status.log"),
              head + "& ''C:\\t\\check_dongle_status.ps1'' -Recover *> ''C:\\Temp\\kelvana_check_dongle_status.log''; exit $LASTEXITCODE" + tail);
}

// Undoes one level of PowerShell single-quoted literal: the text up to the closing quote.
std::string read_literal(const std::string& text, size_t& pos) {
    // Expects pos just behind the opening quote and leaves it just behind the closing one. From
    // "a''b' x" it returns a'b and stops at the space.
    std::string out;
    for (; pos < text.size(); ++pos) {
        if (text[pos] != '\'') {
            out += text[pos];
        } else if (pos + 1 < text.size() && text[pos + 1] == '\'') {
            out += '\'';
            ++pos;
        } else {
            ++pos;
            return out;
        }
    }
    throw std::runtime_error("unterminated literal");
}

TEST(ScriptRunner, QuotesInPathsStayInsideTheirLiterals) {
    const std::string script = "C:\\Users\\O'Brien\\kit\\tools\\setup_dongle_winusb.ps1";
    const std::string log_file = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\kelvana_setup_dongle_winusb.log";
    // If these quotes were not doubled, the first would end the literal and the rest of the path
    // would run as commands.
    const std::string evil = "C:\\x'; Remove-Item -Recurse C:\\ ; '\\setup_dongle_winusb.ps1";
    for (const auto& path : {script, evil}) {
        SCOPED_TRACE(path);
        const std::string outer = elevated_outer_command(path, {}, log_file);
        // The outer command holds the inner one as its fifth argument literal...
        const size_t start = outer.find("'-Command','") + std::string("'-Command','").size();
        // Reading twice undoes the two levels of quoting: first the argument of the outer command,
        // then the paths inside the inner one.
        size_t pos = start;
        const std::string inner = read_literal(outer, pos);
        // The closing quote was already consumed, so the rest starts at the bracket.
        EXPECT_EQ(outer.substr(pos), ") -ErrorAction Stop; exit $p.ExitCode } catch { Write-Error $_.Exception.Message; exit 1 }");
        // ...and the inner command calls exactly the script path and redirects to exactly the log.
        ASSERT_TRUE(inner.starts_with("& '"));
        // Skips the three characters of "& '" to land on the first character of the path.
        size_t ipos = 3;
        EXPECT_EQ(read_literal(inner, ipos), path);
        // Includes the opening quote of the log path, so the next read starts inside that literal.
        const std::string between = "  *> '";
        ASSERT_EQ(inner.substr(ipos, between.size()), between);
        ipos += between.size();
        EXPECT_EQ(read_literal(inner, ipos), log_file);
        EXPECT_EQ(inner.substr(ipos), "; exit $LASTEXITCODE");
    }
}

TEST(ScriptRunner, ElevatedRunReadsItsLogOrFallsBackToTheOuterError) {
    FakeHost fake("win32");
    const std::string script = (fake.tools.path() / "setup_dongle_winusb.ps1").string();
    const fs::path log_file = fake.temp.path() / "kelvana_setup_dongle_winusb.log";
    // The old log must be gone before the script starts, or a declined prompt would be reported
    // with the text of an earlier run.
    write_file(log_file, "stale log of an earlier run");
    bool stale_gone = false;
    fake.runner->on_run = [&](const std::vector<std::string>& argv) {
        stale_gone = !fs::exists(log_file);
        EXPECT_EQ(argv.size(), 4u);
        EXPECT_EQ(argv[0], "powershell");
        EXPECT_EQ(argv[2], "-Command");
        EXPECT_EQ(argv[3], elevated_outer_command(script, {}, log_file.string()));
        // A UTF-16 little endian log holding "ok" and a newline; the explicit lengths keep the
        // zero bytes in the string.
        write_file(log_file, std::string("\xFF\xFE", 2) + std::string("o\0k\0\n\0", 6));
        return ProcessOutput{3, "ignored", "ignored too"};
    };
    // With a log present, its text wins over both streams of the outer process, while the exit
    // code still comes from that process.
    EXPECT_EQ(_run_tool_ps1(fake.host(), script), std::make_pair(3, std::string("ok")));
    EXPECT_TRUE(stale_gone);

    // This run writes no log, and the one from the run before must not be read again, so the
    // trimmed stderr is the detail.
    fake.runner->on_run = [&](const auto&) { return ProcessOutput{1, "", "  The operation was canceled by the user.\n"}; };
    EXPECT_EQ(_run_tool_ps1(fake.host(), script), std::make_pair(1, std::string("The operation was canceled by the user.")));

    fake.runner->on_run = [](const auto&) -> ProcessOutput { throw LaunchError("no such file"); };
    EXPECT_EQ(_run_tool_ps1(fake.host(), script),
              std::make_pair(1, std::string("failed to launch elevated setup_dongle_winusb.ps1: no such file")));
}

TEST(ScriptRunner, SetupLogTailDecoding) {
    TempDir dir;
    const fs::path log = dir.path() / "kelvana_x.log";
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::string utf16le_bom("\xFF\xFE", 2), utf16be_bom("\xFE\xFF", 2);
    // The byte order mark selects UTF-16; without one the text is read as UTF-8. The units D83D
    // and DE00 join into one four-byte character, while a lone surrogate, an odd last byte and an
    // invalid byte turn into the replacement character EF BF BD. In the last row the literal is
    // split because "\xFFb" would be read as a single hex escape.
    const std::vector<Row> rows = {
        {"utf-16 little endian", utf16le_bom + std::string("\r\0\n\0h\0\xE9\0=\xD8\0\xDE \0", 14), "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"utf-16 big endian", utf16be_bom + std::string("\0h\0\xE9\0 ", 6), "h\xC3\xA9"},
        {"utf-16 lone surrogate and odd byte", utf16le_bom + std::string("a\0\x00\xD8z", 5), "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"utf-8", "  done \xC3\xA9\n", "done \xC3\xA9"},
        {"utf-8 byte order mark stays", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
        {"invalid utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(log, row.bytes);
        EXPECT_EQ(_read_setup_log(log), row.text);
    }
    // The last 2000 characters after trimming, counted in characters, not bytes.
    std::string big;
    for (int i = 0; i < 2500; ++i) big += "\xC3\xA9";
    // Trimming has to come first: the two newlines would otherwise take two of the 2000 places.
    // What remains is 2000 characters in 4000 bytes, without "head" and the first 500 letters.
    write_file(log, "head" + big + "\n\n");
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(_read_setup_log(log), expected);

    // A missing log reads as empty text and does not throw, which lets a run without a log fall
    // back to the outer error.
    EXPECT_EQ(_read_setup_log(dir.path() / "missing.log"), "");
}

}  // namespace
}  // namespace sensor::usb_radio_pool
