/*
 * Pins the text C++ values get when written the way Python's repr() and str() write them, from
 * floats through nested containers to JSON and raw bytes, and the rounding that goes with it.
 * Floats and rounding are tables walked by a loop that prints the failing row. A string given to
 * py_str comes out bare, while strings inside a container keep their quotes.
 */
#include "sensor/base/common_tools/py_float.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/base/common_tools/pyfmt_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using sensor::py_float_repr;
using sensor::py_repr;
using sensor::py_round;
using sensor::py_str;

// The digits are the fewest that read back as the same double, so 123456789012345678.0 becomes
// 1.2345678901234568e+17. Values from 0.0001 up to below 1e16 are written in fixed form, with ".0"
// added to whole numbers; outside that range an exponent of at least two digits is used, as in
// 1e-05.
TEST(PyFmt, FloatsUseShortestRoundTripWithExponentRules) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {25.0, "25.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},  // last fixed form below one
        {-2.5e-05, "-2.5e-05"},
        {1.5e-07, "1.5e-07"},
        {1e15, "1000000000000000.0"},  // last fixed form above one
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},  // longest texts
        {-0.00012345, "-0.00012345"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_float_repr(c.value), c.text) << c.text;
        std::string appended = "x=";
        // The appending form must give the same text and leave what the string already held in
        // place.
        sensor::append_py_float(appended, c.value);
        EXPECT_EQ(appended, std::string("x=") + c.text);
    }
    // 2.5 is exact as a float and as a double, so widening it adds no digits.
    EXPECT_EQ(py_repr(2.5f), "2.5");
}

TEST(PyFmt, ScalarsStringsAndContainers) {
    EXPECT_EQ(py_repr(true), "True");
    EXPECT_EQ(py_repr(false), "False");
    EXPECT_EQ(py_repr(std::nullopt), "None");
    EXPECT_EQ(py_repr(std::optional<int>()), "None");
    EXPECT_EQ(py_repr(std::optional<int>(3)), "3");
    EXPECT_EQ(py_repr(-7), "-7");
    // The largest 64-bit value would print as -1 if it passed through a signed type on the way.
    EXPECT_EQ(py_repr(uint64_t{18446744073709551615u}), "18446744073709551615");

    // Quote choice and escapes.
    EXPECT_EQ(py_repr("it's"), "\"it's\"");
    // Single quotes are the default, and double quotes are taken when the text holds a single
    // quote but no double one. With both present, single quotes stay and the inner one is escaped.
    EXPECT_EQ(py_repr("a\"b"), "'a\"b'");
    EXPECT_EQ(py_repr("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(py_repr("a\nb\\c\t\r"), "'a\\nb\\\\c\\t\\r'");
    // Escapes name the code point, not its bytes: C2 A0 is U+00A0 and becomes \xa0, while the
    // printable C3 A9 is kept as UTF-8.
    EXPECT_EQ(py_repr("\x7f\xc2\xa0\xc3\xa9"), "'\\x7f\\xa0\xc3\xa9'");  // DEL, no-break space, é
    EXPECT_EQ(py_repr("\xc2\xb5V"), "'\xc2\xb5V'");                    // µV stays as it is
    EXPECT_EQ(py_repr(std::string("\xff", 1)), "'\\xff'");             // not UTF-8

    EXPECT_EQ(py_repr(std::vector<std::string>{"a", "b"}), "['a', 'b']");
    EXPECT_EQ(py_repr(std::vector<int>{}), "[]");
    EXPECT_EQ(py_repr(std::map<std::string, int>{{"A", 10}}), "{'A': 10}");
    // A vector of string-keyed pairs prints as a dictionary in its own order; a std::map would
    // have put "a" before "z".
    EXPECT_EQ(py_repr(std::vector<std::pair<std::string, double>>{{"z", 1.5}, {"a", 25.0}}), "{'z': 1.5, 'a': 25.0}");
    EXPECT_EQ(py_repr(std::tuple<int>(1)), "(1,)");
    EXPECT_EQ(py_repr(std::tuple<int, std::string, bool>(1, "a", true)), "(1, 'a', True)");
    EXPECT_EQ(py_repr(std::vector<std::optional<double>>{1.5, std::nullopt}), "[1.5, None]");

    EXPECT_EQ(py_str("plain"), "plain");
    EXPECT_EQ(py_str(std::string("x")), "x");
    EXPECT_EQ(py_str(1e-05), "1e-05");
    EXPECT_EQ(py_str(std::vector<std::string>{"a"}), "['a']");
}

TEST(PyFmt, JsonDictionariesKeepTheirKeyOrder) {
    // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys.
    nlohmann::ordered_json message = {{"type", "command_result"}, {"cmd_id", 3}, {"success", true}};
    message["rate"] = 250.0;
    message["error"] = nullptr;
    message["raw"] = nlohmann::ordered_json::binary({0x01, 'a', '\'', 0xFF});
    message["channels"] = {1, -2, 1e-05};
    EXPECT_EQ(py_repr(message),
              "{'type': 'command_result', 'cmd_id': 3, 'success': True, 'rate': 250.0, 'error': None, "
              "'raw': b\"\\x01a'\\xff\", 'channels': [1, -2, 1e-05]}");
    EXPECT_EQ(py_str(nlohmann::json("text")), "text");
    EXPECT_EQ(sensor::py_bytes_repr({'\n', '\\', '"', '\''}), "b'\\n\\\\\"\\''");
}

TEST(PyFmt, RoundHalfToEvenOnTheExactBinaryValue) {
    const struct {
        double value;
        int ndigits;
        double rounded;
    } cases[] = {
        {2.675, 2, 2.67},    // 2.67499999...
        {-2.675, 2, -2.67},  //
        {0.285, 2, 0.28},    //
        {0.125, 2, 0.12},    // exact tie: even
        {0.375, 2, 0.38},    // exact tie: even
        {99.95, 1, 100.0},   // 99.950000...3 carries into a new digit
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {1234.5, -2, 1200.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {0.5, -1, 0.0},
        {1e300, -301, 0.0},
        {5e-324, 2, 0.0},
        {123.456, 10, 123.456},
        {25.0, 1, 25.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(py_round(c.value, c.ndigits), c.rounded) << c.value << " " << c.ndigits;

    // Negative zero equals zero and NaN equals nothing, so neither could be checked by the table's
    // comparison.
    EXPECT_TRUE(std::signbit(py_round(-0.5, 0)));
    EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
    EXPECT_EQ(py_round(2.5), 2.0);
    EXPECT_EQ(py_round(3.5), 4.0);
    EXPECT_EQ(py_round(-2.5), -2.0);
}

}  // namespace
