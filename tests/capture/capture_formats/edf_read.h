/*
 * Holds a file open for the life of an object and hands out its contents in plain units: rates in
 * Hz, times in seconds, whole signals as vectors. The constructor fills the header, and the
 * methods read through it and its handle until the destructor closes the file. Sample reads move
 * EDFlib's position in a signal, so each one seeks back to the start first and can be repeated.
 */
#pragma once
// A BDF+/EDF+ file read back with EDFlib's own reader, for the conversion tests.
#include <gtest/gtest.h>

#include <edflib.h>

#include <string>
#include <utility>
#include <vector>

namespace capture_formats_test {

struct Span {
    double onset_s = 0.0;
    double duration_s = -1.0;  // none
    std::string text;
};

struct EdfRead {
    edf_hdr_struct hdr{};
    explicit EdfRead(const std::string& path) {
        EXPECT_EQ(edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0) << path;
    }
    ~EdfRead() { edfclose_file(hdr.handle); }
    // A copy would share the handle, and the second destructor would close it again.
    EdfRead(const EdfRead&) = delete;
    EdfRead& operator=(const EdfRead&) = delete;
    std::string label(int s) const {
        std::string l = hdr.signalparam[s].label;
        // For a label of spaces alone the search gives npos, and npos + 1 wraps to 0, so the
        // result is empty.
        return l.substr(0, l.find_last_not_of(' ') + 1);
    }
    double rate(int s) const {
        // The duration is in EDFlib's 100 ns units: 125 samples in 8 s give 15.625 Hz.
        return double(hdr.signalparam[s].smp_in_datarecord) * EDFLIB_TIME_DIMENSION / double(hdr.datarecord_duration);
    }
    // One digital step in physical units, as readers scale it.
    double step(int s) const {
        const auto& p = hdr.signalparam[s];
        return (p.phys_max - p.phys_min) / double(p.dig_max - p.dig_min);
    }
    std::vector<int> digital(int s) {
        std::vector<int> out(static_cast<std::size_t>(hdr.signalparam[s].smp_in_file));
        edfseek(hdr.handle, s, 0, EDFSEEK_SET);
        EXPECT_EQ(edfread_digital_samples(hdr.handle, s, int(out.size()), out.data()), int(out.size()));
        return out;
    }
    std::vector<double> physical(int s) {
        std::vector<double> out(static_cast<std::size_t>(hdr.signalparam[s].smp_in_file));
        edfseek(hdr.handle, s, 0, EDFSEEK_SET);
        EXPECT_EQ(edfread_physical_samples(hdr.handle, s, int(out.size()), out.data()), int(out.size()));
        return out;
    }
    std::vector<std::pair<double, std::string>> annotations() {
        std::vector<std::pair<double, std::string>> out;
        for (const auto& a : spans()) out.emplace_back(a.onset_s, a.text);
        return out;
    }
    std::vector<Span> spans() {
        std::vector<Span> out;
        for (long long i = 0; i < hdr.annotations_in_file; ++i) {
            edf_annotation_struct a{};
            edf_get_annotation(hdr.handle, int(i), &a);
            // Negative durations skip the scaling, so none stays exactly -1.0.
            const double duration = a.duration_l < 0 ? -1.0 : double(a.duration_l) / EDFLIB_TIME_DIMENSION;
            out.push_back({double(a.onset) / EDFLIB_TIME_DIMENSION, duration, a.annotation});
        }
        return out;
    }
};

}  // namespace capture_formats_test
