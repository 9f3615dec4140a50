#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sensor/capture/capture_formats/decimal_text.h"
#include "sensor/capture/capture_formats/digit_word_avx2.h"
#include "sensor/capture/capture_formats/digit_word_quad.h"
#include "sensor/capture/capture_formats/row_head_words.h"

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

// Numbers for every precision's word makers: every length of units, halves and near-halves,
// negatives that round to 0, both sides of the 10^8 units the words take, and what they hand
// on (NaN, infinities, huge).
std::vector<double> word_cases(int decimals, std::mt19937_64& random) {
    const double scale = decimal_detail::kDecimalScales[decimals];
    std::vector<double> values = {0.0, -0.0, 0.4 / scale, -0.4 / scale, 0.5 / scale, -0.5 / scale,
                                  -0.49999999 / scale, 0.49999999999999994 / scale, 1.5 / scale, 2.5 / scale,
                                  99999998.5 / scale, std::nextafter(99999998.5, 0.0) / scale,
                                  99999999.49 / scale, -99999999.49 / scale,
                                  99999999.5 / scale, -99999999.5 / scale,
                                  std::nextafter(99999999.5, 0.0) / scale, 99999999.0 / scale, 1e8 / scale,
                                  std::nan(""), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), 1e300};
    for (int length = 1; length <= 8; ++length) {
        const auto end = static_cast<std::uint64_t>(std::pow(10.0, length));
        std::uniform_int_distribution<std::uint64_t> units(length == 1 ? 0 : end / 10, end - 1);
        for (int i = 0; i < 200; ++i) {
            const double u = static_cast<double>(units(random));
            for (const double offset : {0.0, 0.5, 0.4999999, 0.5000001, 0.37})
                values.push_back((random() % 2 ? -1.0 : 1.0) * (u + offset) / scale);
        }
    }
    std::shuffle(values.begin(), values.end(), random);
    return values;
}

// Makes the words of `width` numbers at once: values[0] to values[width - 1].
using WordMaker = void (*)(const double* values, int decimals, decimal_detail::DigitWordFields out);

void quad_maker(const double* values, int decimals, decimal_detail::DigitWordFields out) {
    decimal_detail::make_digit_word_quad({values[0], values[1], values[2], values[3]}, decimals,
                                         decimal_detail::kDecimalScales[decimals], out);
}

// The words made `width` at a time, as the sample table makes a batch's: the fields digit_word
// gives each number, and so the text of the rule (printf's away from halves), with each number
// in every lane beside numbers of every length and numbers the makers hand to digit_word.
void expect_words_made_one_at_a_time(WordMaker make, int width) {
    using namespace decimal_detail;
    std::mt19937_64 random(3);
    int placed = 0, compared_with_printf = 0;
    for (int decimals = 0; decimals <= 7; ++decimals) {
        const double scale = kDecimalScales[decimals];
        const std::vector<double> values = word_cases(decimals, random);
        for (std::size_t i = 0; i < values.size(); ++i) {
            double group[8];
            for (int lane = 0; lane < width; ++lane) group[lane] = values[(i + lane) % values.size()];
            std::uint64_t texts[8];
            std::int32_t shown[8], negative[8];
            make(group, decimals, {texts, shown, negative});
            for (int lane = 0; lane < width; ++lane) {
                const double value = group[lane];
                const DigitWord one = digit_word(value, decimals, scale);
                SCOPED_TRACE(::testing::Message() << value << " with " << decimals << " in lane " << lane);
                ASSERT_EQ(shown[lane], one.shown);
                if (!one.shown) continue;
                ASSERT_EQ(texts[lane], one.text);
                ASSERT_EQ(negative[lane], one.negative ? 1 : 0);
                char out[kDecimalTextMax];
                const std::string text(out, place_digit_word(out, one, decimals));
                ASSERT_EQ(text, rule_text(value, decimals));
                ++placed;
                const double product = std::abs(value) * scale;
                if (std::abs(product - std::floor(product) - 0.5) > 1e-6 && text.find_first_not_of("-0.") != std::string::npos) {
                    ASSERT_EQ(text, printf_text(value, decimals));
                    ++compared_with_printf;
                }
            }
        }
    }
    EXPECT_GT(placed, 120000);
    EXPECT_GT(compared_with_printf, 40000);
}

TEST(DecimalText, WordQuadsAreTheWordsMadeOneAtATime) { expect_words_made_one_at_a_time(quad_maker, 4); }

#if defined(KELVANA_DIGIT_WORD_AVX2)
[[gnu::target("avx2")]] void octet_maker(const double* values, int decimals, decimal_detail::DigitWordFields out) {
    decimal_detail::make_digit_word_octet(values, decimals, decimal_detail::kDecimalScales[decimals], out);
}

[[gnu::target("avx2")]] std::string shuffled_text(const decimal_detail::DigitWord& word, int decimals) {
    char out[kDecimalTextMax];
    return std::string(out, decimal_detail::place_comma_and_digit_word(out, word.text, word.shown, word.negative, decimals));
}
#endif

// Skips the calling test where this build or CPU has no AVX2 path.
#define SKIP_WITHOUT_AVX2()                                                          \
    if (!avx2_path_runs()) GTEST_SKIP() << "no AVX2 path: not an x86-64 build, or the CPU lacks AVX2"

bool avx2_path_runs() {
#if defined(KELVANA_DIGIT_WORD_AVX2)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

TEST(DecimalText, WordOctetsAreTheWordsMadeOneAtATime) {
    SKIP_WITHOUT_AVX2();
#if defined(KELVANA_DIGIT_WORD_AVX2)
    expect_words_made_one_at_a_time(octet_maker, 8);
#endif
}

// A word placed by a byte shuffle, with its comma: the comma and place_digit_word's text, for
// every length, sign and precision.
TEST(DecimalText, ShuffledPlacementIsTheWordPlacedByShifts) {
    SKIP_WITHOUT_AVX2();
#if defined(KELVANA_DIGIT_WORD_AVX2)
    using namespace decimal_detail;
    std::mt19937_64 random(5);
    int placed = 0;
    for (int decimals = 0; decimals <= 7; ++decimals)
        for (const double value : word_cases(decimals, random)) {
            const DigitWord word = digit_word(value, decimals, kDecimalScales[decimals]);
            if (!word.shown) continue;
            char out[kDecimalTextMax];
            ASSERT_EQ(shuffled_text(word, decimals), "," + std::string(out, place_digit_word(out, word, decimals)))
                << value << " with " << decimals;
            ++placed;
        }
    EXPECT_GT(placed, 60000);
#endif
}

#if defined(KELVANA_DIGIT_WORD_AVX2)
struct HeadRows {
    std::vector<double> times;
    std::vector<std::int64_t> indices;
};

// The words both ways of rows, with what follows them up to a multiple of four either a copy of
// the last row or numbers no row could have: microsecond_word's and integer_word's.
void expect_row_head_words(const HeadRows& rows, double origin) {
    const std::size_t count = rows.times.size();
    for (const bool junk_after : {false, true}) {
        HeadRows padded = rows;
        padded.times.resize((count + 3) / 4 * 4, junk_after ? std::nan("") : rows.times.back());
        padded.indices.resize(padded.times.size(), junk_after ? -1 : rows.indices.back());
        RowHeadWords scalar(count), vector(count);
        scalar.make(padded.times.data(), padded.indices.data(), count, origin);
        vector.make_avx2(padded.times.data(), padded.indices.data(), count, origin);
        for (std::size_t r = 0; r < count; ++r) {
            const double t = rows.times[r];
            SCOPED_TRACE(::testing::Message() << std::setprecision(17) << t << " from " << origin << ", index "
                                              << rows.indices[r] << ", row " << r << " of " << count);
            for (const auto& [got, expected] : {std::pair{vector.time(r), microsecond_word(t - origin)},
                                                std::pair{vector.abs_time(r), microsecond_word(t)},
                                                std::pair{scalar.time(r), microsecond_word(t - origin)},
                                                std::pair{scalar.abs_time(r), microsecond_word(t)}}) {
                ASSERT_EQ(got.fits, expected.fits);
                if (!got.fits) continue;
                ASSERT_EQ(got.whole, expected.whole);
                ASSERT_EQ(got.micro_text, expected.micro_text);
            }
            const decimal_detail::DigitWord index = integer_word(rows.indices[r]);
            for (const auto& got : {vector.index(r), scalar.index(r)}) {
                ASSERT_EQ(got.shown, index.shown);
                if (got.shown) {
                    ASSERT_EQ(got.text, index.text);
                }
            }
        }
    }
}
#endif

// Row heads: the words made four rows at a time are microsecond_word's and integer_word's, for
// each time and index the vector path must take or hand on (halves of a microsecond and just
// below them, whole seconds, times before the origin, NaN, from 2^52 microseconds on; indices
// at and past eight digits, negative) in every row of every count up to two groups and a spare,
// beside ordinary rows; then a sweep of ordinary rows.
TEST(DecimalText, RowHeadWordsAreTheWordsMadeRowByRow) {
    SKIP_WITHOUT_AVX2();
#if defined(KELVANA_DIGIT_WORD_AVX2)
    std::vector<double> times = {0.0, -0.0, 0.9999995, 0.99999949, 59.9999996, 60.0, -0.004, std::nan(""),
                                 std::numeric_limits<double>::infinity(), 1e13, 4503599627.370496,
                                 4503599627.3704955, 1797390088.8810005, 1797390088.881000499, 1700000000.0005};
    for (double below = 5e-7; below > 5e-7 - 1e-21; below = std::nextafter(below, 0.0)) times.push_back(below);
    for (const double t : {1.5e-6, 2.5e-6, 1700000000.0000005}) times.push_back(std::nextafter(t, 0.0));
    const std::vector<std::int64_t> indices = {0, 9, 10, 99999999, 100000000, -1, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()};
    std::mt19937_64 random(9);
    const auto ordinary_rows = [&](std::size_t count) {
        HeadRows rows{std::vector<double>(count), std::vector<std::int64_t>(count)};
        const double start = 1700000000.0 + static_cast<double>(random() % 100000) / 7.0;
        for (std::size_t r = 0; r < count; ++r) {
            rows.times[r] = start + static_cast<double>(r) * 0.0004;
            rows.indices[r] = static_cast<std::int64_t>(random() % 100000000);
        }
        return rows;
    };
    for (const double origin : {0.0, 1700000000.0, 1700000000.123}) {
        for (std::size_t count = 1; count <= 9; ++count)
            for (std::size_t at = 0; at < count; ++at) {
                for (const double t : times) {
                    HeadRows rows = ordinary_rows(count);
                    rows.times[at] = t;
                    expect_row_head_words(rows, origin);
                    rows = ordinary_rows(count);
                    const double shift = t - rows.times[at];
                    for (double& time : rows.times) time += shift;  // all near t
                    expect_row_head_words(rows, origin);
                }
                for (const std::int64_t n : indices) {
                    HeadRows rows = ordinary_rows(count);
                    rows.indices[at] = n;
                    expect_row_head_words(rows, origin);
                }
            }
        for (int trial = 0; trial < 2000; ++trial) expect_row_head_words(ordinary_rows(1 + trial % 9), origin);
    }
#endif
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

// Sample indices: std::to_chars's text on both sides of the eight digits the inline path
// takes, and for what it hands on (negative, 64-bit).
TEST(DecimalText, PutIntegerWritesWhatToCharsWrites) {
    std::vector<std::int64_t> values = {0, 1, 9, 10, 99, 100, 12345678, 99999999, 100000000, 100000001,
                                        -1, -99999999, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()};
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; ++i) values.push_back(static_cast<std::int64_t>(random() >> (random() % 64)));
    for (const std::int64_t n : values) {
        char expected[kDecimalTextMax], got[kDecimalTextMax];
        ASSERT_EQ(std::string(got, put_integer(got, n)),
                  std::string(expected, std::to_chars(expected, expected + sizeof expected, n).ptr))
            << n;
    }
}

}  // namespace
}  // namespace sensor::capture_formats
