/*
 * Gives each capture test a directory of its own, a fixed time zone, and helpers to read CSV text
 * back. SetUp sets the zone to UTC and creates the directory, path() builds names inside it, and
 * TearDown removes it. A fixture that overrides SetUp must call this one before using path().
 * rows_of splits a file into rows and fields_of splits a row into fields, so they are used in that
 * order.
 */
#pragma once
// Scratch directories, file text, local time pinned to a zone, and small batches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelvana/signal_batch.h"

namespace export_test {

namespace fs = std::filesystem;

// Local time is what the rows show: every test pins it (POSIX TZ strings need no
// zone database).
inline void set_time_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_zone("UTC");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test name and process id together keep tests that run at the same time apart.
        // Names of parameterized tests contain slashes, which would otherwise turn into
        // subdirectories.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::temp_directory_path() / ("kelvana_export_" + std::to_string(::getpid()) + "_" + name);
        // Clears what an earlier run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code the removal doesn't throw, so a failed cleanup can't fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::string read_text(const std::string& p) {
        // Binary mode keeps CR LF as it is in the file, which rows_of relies on.
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    static void write_text(const std::string& p, const std::string& text) {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // The file's rows without their CR LF ends; a row ending otherwise fails the test.
    static std::vector<std::string> rows_of(const std::string& text) {
        std::vector<std::string> rows;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "row without CR LF: " << text.substr(at);
                break;
            }
            rows.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return rows;
    }
    // The fields of one row, quotes undone.
    static std::vector<std::string> fields_of(const std::string& row) {
        // Starts with one field, since a row has one more field than separating commas; an empty
        // row gives one empty field.
        std::vector<std::string> out(1);
        bool quoted = false;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const char c = row[i];
            // Must be tested before the single quote: inside quotes, two in a row stand for one
            // character. So 1,"a,""b""" gives 1 and a,"b".
            if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                out.emplace_back();
            } else {
                out.back() += c;
            }
        }
        return out;
    }
    static std::string field(const std::string& row, std::size_t i) {
        const auto fields = fields_of(row);
        return i < fields.size() ? fields[i] : "<missing>";
    }

    fs::path dir_;
};

// Impedance, saturation and the lost flag aren't set here; a test that needs them sets them
// afterwards.
inline sensor::Sample sample(int channel, int64_t index, double data, int64_t raw = 0) {
    sensor::Sample s;
    s._channelIndex = channel;
    s._sampleIndex = index;
    s._data = data;
    s._rawData = raw;
    return s;
}

}  // namespace export_test
