/*
 * Checks the text that the number formatters give for doubles, with tables of value and expected
 * string run through one loop per formatter. The fixed form takes a count of decimals, while the
 * trimmed and shortest forms choose their own length.
 */
#include "utils/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(NumberFormat, FixedTrimmedAndShortest) {
  struct Fixed {
    double value;
    int decimals;
    const char* text;
  };
  // Exact ties go to the even digit: 2.5 gives "2" and 0.125 gives "0.12". A negative count acts
  // as 0, and 20 decimals of 0.1 show the binary value actually stored.
  for (const Fixed& c : {Fixed{1234, 0, "1234"}, Fixed{12.5, 3, "12.500"}, Fixed{2.5, 0, "2"},
                         Fixed{0.125, 2, "0.12"}, Fixed{-1.5, 1, "-1.5"}, Fixed{1e21, 0, "1000000000000000000000"},
                         Fixed{0.1, 20, "0.10000000000000000555"}, Fixed{3, -2, "3"},
                         Fixed{NAN, 2, "NaN"}, Fixed{-INFINITY, 2, "-Inf"}})
    EXPECT_EQ(utils::FormatFixed(c.value, c.decimals), c.text) << c.value;
  // The smallest double has 1074 decimals; more are all zeros and are capped.
  const std::string tiny = utils::FormatFixed(4.9406564584124654e-324, 2000000000);
  EXPECT_EQ(tiny.size(), 2u + utils::kMaxFixedDecimals);
  // The 1074th decimal sits 27 characters from the end, so the cap works out as 1074 + 26 = 1100.
  EXPECT_EQ(tiny.substr(tiny.size() - 27), "5" + std::string(26, '0'));  // ...625 at the 1074th place
  EXPECT_EQ(tiny.substr(0, 12), "0.0000000000");

  struct Trimmed {
    double value;
    const char* text;
  };
  // Rounding is at twelve decimals: 1e-12 survives, while 1e-13 and the 4e-13 above 10 vanish
  // along with the point.
  for (const Trimmed& c : {Trimmed{12.5, "12.5"}, Trimmed{100, "100"}, Trimmed{0, "0"},
                           Trimmed{-0.25, "-0.25"}, Trimmed{1e-13, "0"}, Trimmed{1e-12, "0.000000000001"},
                           Trimmed{10.0000000000004, "10"}})
    EXPECT_EQ(utils::FormatTrimmed(c.value), c.text) << c.value;

  for (const Trimmed& c : {Trimmed{0.1, "0.1"}, Trimmed{1e6, "1000000"}, Trimmed{1e-4, "0.0001"},
                           Trimmed{-2.5, "-2.5"}, Trimmed{5, "5"}})
    EXPECT_EQ(utils::FormatShortestPlain(c.value), c.text) << c.value;
  for (const Trimmed& c : {Trimmed{0.1, "0.1"}, Trimmed{1e308, "1e+308"}, Trimmed{-2.5, "-2.5"}, Trimmed{NAN, "NaN"}})
    EXPECT_EQ(utils::FormatShortest(c.value), c.text) << c.value;
}

}  // namespace
