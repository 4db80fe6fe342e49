// The values each parameter type of the device database can carry on the
// wire: one answer for every command built from a template and for the
// points of a live PVT sequence alike.
#include <gtest/gtest.h>

#include <cmath>

#include "commands/building.h"

namespace nativerangetest {
namespace {

TEST(NativeRange, EveryNumericTypeHasItsRange) {
  const double two31 = std::ldexp(1.0, 31), two32 = std::ldexp(1.0, 32), two63 = std::ldexp(1.0, 63),
               two64 = std::ldexp(1.0, 64);
  struct Case {
    const char* type;
    double min, end, step;
  };
  const Case cases[] = {
      {"Int8", -128, 128, 1},
      {"Int16", -32768, 32768, 1},
      {"Int16DP1", -3276.8, 3276.8, 0.1},
      {"Int32", -two31, two31, 1},
      {"Int32DP3", -two31 / 1000, two31 / 1000, 0.001},
      {"Int64", -two63, two63, 2048},
      {"Uint8", 0, 256, 1},
      {"Uint16DP2", 0, 655.36, 0.01},
      {"Uint32", 0, two32, 1},
      {"Uint64DP9", 0, two64 / 1e9, 1},
      // Tenths are 32 bits of tenths, signed or not; halves 32 bits of
      // halves; a Uint without width has 64.
      {"Tenths", -two31 / 10, two31 / 10, 0.1},
      {"UTenths", 0, two32 / 10, 0.1},
      {"Utenths", 0, two32 / 10, 0.1},
      {"Uhalves32", 0, two31, 0.5},
      {"Uint", 0, two64, 4096},
      {"UintDP1", 0, two64 / 10, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto range = commands::NativeRangeOfType(c.type);
    ASSERT_TRUE(range.has_value());
    EXPECT_DOUBLE_EQ(range->min, c.min);
    EXPECT_DOUBLE_EQ(range->end, c.end);
    EXPECT_TRUE(commands::FitsNativeType(c.min, c.type));
    EXPECT_TRUE(commands::FitsNativeType(c.end - c.step, c.type));
    EXPECT_FALSE(commands::FitsNativeType(c.end, c.type));
    EXPECT_FALSE(commands::FitsNativeType(c.min - c.step, c.type));
    EXPECT_FALSE(commands::FitsNativeType(NAN, c.type));
  }
  // Types that carry no number have no range; a number that is not finite
  // fits none of them either.
  for (const char* type : {"Bool", "Enum", "Token", "IPv4Address", "MACAddress"}) {
    EXPECT_FALSE(commands::NativeRangeOfType(type).has_value()) << type;
    EXPECT_TRUE(commands::FitsNativeType(1e300, type)) << type;
    EXPECT_FALSE(commands::FitsNativeType(INFINITY, type)) << type;
  }
}

}  // namespace
}  // namespace nativerangetest
