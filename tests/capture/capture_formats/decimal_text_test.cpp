#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/decimal_text.h"

namespace sensor::capture_formats {
namespace {

std::string decimals_text(double value, int decimals) {
    char out[kDecimalTextMax];
    return std::string(out, put_decimals(out, value, decimals));
}

std::string column_text(double value, int decimals) {
    char out[kDecimalTextMax];
    return std::string(out, DecimalColumn(decimals).put(out, value));
}

std::string printf_text(double value, int decimals) {
    char out[512];
    std::snprintf(out, sizeof out, "%.*f", decimals, value);
    return out;
}

std::string to_chars_text(double value) {
    char out[64];
    return std::string(out, std::to_chars(out, out + sizeof out, value).ptr);
}

// The rule the text follows, spelled out with the library: llround of the product, its
// digits with the point put in; beyond 9.0e18 units (NaN and infinities too), to_chars.
std::string rule_text(double value, int decimals) {
    if (!(std::abs(value * std::pow(10.0, decimals)) < 9.0e18)) return to_chars_text(value);
    const long long units = std::llround(value * std::pow(10.0, decimals));
    std::string digits = std::to_string(units < 0 ? -units : units);
    if (decimals) {
        if (digits.size() <= static_cast<std::size_t>(decimals)) digits.insert(0, decimals + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
    }
    return (units < 0 ? "-" : "") + digits;
}

TEST(DecimalText, CasesAgainstPrintfAndToChars) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int decimals;
        const char* text;
        bool as_printf;  // false where the rule departs from printf's exact rounding
    };
    const Case cases[] = {
        {0.0, 6, "0.000000", true},
        {-0.0, 6, "0.000000", false},        // no sign on a zero (printf: "-0.000000")
        {-4e-7, 6, "0.000000", false},       // rounds to zero: no sign either
        {-1.5, 2, "-1.50", true},
        {0.9999995, 6, "1.000000", true},    // a carry through every digit into the whole part
        {-9.99995, 4, "-10.0000", true},
        {99.5, 0, "100", true},
        {0.125, 2, "0.13", false},           // an exact half goes away from zero (printf: to even)
        {2.5, 0, "3", false},
        {-2.5, 0, "-3", false},
        {123.45675, 4, "123.4568", false},   // just below a half, its product rounds to one
        {1e-9, 9, "0.000000001", true},
        {-199.66813659667969, 4, "-199.6681", true},   // a microvolt value at the table's EEG precision
        {4294.9672955, 6, "4294.967295", true},        // a time just past 32-bit units
        {1797390088.88100051879882812, 6, "1797390088.881001", true},  // a Unix time, 64-bit units
        {123456789012.5, 6, "123456789012.500000", true},
        {9e9, 9, "9e+09", false},                      // 9.0e18 units and beyond: the shortest text
        {-1e13, 6, "-1e+13", false},
        {std::nan(""), 4, "nan", false},
        {inf, 6, "inf", false},
        {-inf, 6, "-inf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " with " + std::to_string(c.decimals));
        EXPECT_EQ(decimals_text(c.value, c.decimals), c.text);
        EXPECT_EQ(rule_text(c.value, c.decimals), c.text);
        EXPECT_EQ(column_text(c.value, c.decimals), c.text);
        if (c.as_printf) {
            EXPECT_EQ(printf_text(c.value, c.decimals), c.text);
        }
    }
}

// Values of every magnitude the tables meet, at every precision: the rule's text, which is
// printf's wherever the product is not within its rounding error of a half.
TEST(DecimalText, SweepAgreesWithTheRuleAndPrintfAwayFromHalves) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-10, 10);
    int compared_with_printf = 0;
    for (int i = 0; i < 200000; ++i) {
        const int decimals = i % 10;
        double value = mantissa(random) * std::pow(10.0, exponent(random));
        if (i % 7 == 0) value = 1.7e9 + mantissa(random) * 1e6;  // Unix times
        const std::string text = decimals_text(value, decimals);
        ASSERT_EQ(text, rule_text(value, decimals)) << value << " with " << decimals;
        ASSERT_EQ(column_text(value, decimals), text) << value << " with " << decimals;
        // The product is off the exact one by at most half its last bit: only within that of
        // a half can the two roundings part.
        const double product = std::abs(value) * std::pow(10.0, decimals);
        if (product < 9.0e18 && std::abs(product - std::floor(product) - 0.5) > 1.2e-16 * product &&
            text.find_first_not_of("-0.") != std::string::npos) {
            ASSERT_EQ(text, printf_text(value, decimals)) << value << " with " << decimals;
            ++compared_with_printf;
        }
    }
    EXPECT_GT(compared_with_printf, 100000);
}

// The column's inline path takes up to eight digits of units: on both sides of that, at halves
// and just below them, with either sign, it writes the rule's text.
TEST(DecimalText, ColumnAtTheEdgesOfItsEightDigits) {
    for (int decimals = 0; decimals <= 9; ++decimals) {
        const double scale = std::pow(10.0, decimals);
        for (const double units : {0.4, 0.5, 0.49999999999999994, 1.5, 2.5, 9.5, 99999998.5,
                                   std::nextafter(99999998.5, 0.0), 99999999.0, 99999999.49, 99999999.5,
                                   std::nextafter(99999999.5, 0.0), 1e8, 123456789.0})
            for (const double sign : {1.0, -1.0}) {
                const double value = sign * units / scale;
                EXPECT_EQ(column_text(value, decimals), rule_text(value, decimals)) << value << " with " << decimals;
            }
    }
}

// A column of times, as a table's rows give them: the text made once per whole second is
// the one every time of that second gets, and times it does not take (negative, huge, NaN)
// read as put_decimals writes them.
TEST(DecimalText, MicrosecondColumnWritesWhatPutDecimalsWrites) {
    MicrosecondColumn column;
    std::vector<double> times;
    for (int i = 0; i < 30000; ++i) times.push_back(1797390088.881 + i / 1000.0);  // Unix times at 1000 Hz
    for (int i = 0; i < 3000; ++i) times.push_back(i / 250.0 + 0.0000005 * (i % 3));  // from a stream start, halves among them
    for (double t : {0.0, -0.0, 0.9999995, -0.004, 1e13, std::nan(""), 59.9999996, 60.0}) times.push_back(t);
    for (double t : times) {
        char expected[kDecimalTextMax], got[kDecimalTextMax];
        ASSERT_EQ(std::string(got, column.put(got, t)), std::string(expected, put_decimals(expected, t, 6))) << t;
    }
}

}  // namespace
}  // namespace sensor::capture_formats
