// The process controller's control source and its setting value.
#include <gtest/gtest.h>

#include <limits>

#include "dto/product.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using Sensor = ProductProcessControllerSourceSensor;

// A setting value is the sensor number, a multiple of ten, plus a port from 0 to 9. So 21 is 20
// and 1, and 19 is 10 and 9. For 35 the sensor part would be 30, which is not a sensor, and the
// result is empty.
TEST(ProcessControllerSource, SplitsTheSettingValueIntoSensorAndPort) {
  struct Case {
    int64_t value;
    bool known;
    Sensor sensor;
    int32_t port;
  } cases[] = {
      {21, true, Sensor::AnalogInput, 1},
      {10, true, Sensor::Thermistor, 0},
      {19, true, Sensor::Thermistor, 9},
      {29, true, Sensor::AnalogInput, 9},
      {35, false, {}, 0},
      {9, false, {}, 0},   // sensor part 0
      {0, false, {}, 0},
      {-11, false, {}, 0},  // remainder keeps the sign: -10 and -1
      {int64_t{1} << 40, false, {}, 0},
      {std::numeric_limits<int64_t>::min(), false, {}, 0},
      {std::numeric_limits<int64_t>::max(), false, {}, 0},
  };
  for (const auto& c : cases) {
    auto s = ProductProcessControllerSource::FromSettingValue(c.value);
    // Stops before the result is dereferenced if it is unexpectedly empty.
    ASSERT_EQ(s.has_value(), c.known) << c.value;
    if (!c.known) continue;
    EXPECT_EQ(s->sensor, c.sensor) << c.value;
    EXPECT_EQ(s->port, c.port) << c.value;
    // The way back must give the same number: 20 plus 1 is 21 again.
    EXPECT_EQ(s->SettingValue(), c.value);
  }
}

TEST(ProcessControllerSource, SettingValueIsSensorPlusPortWithoutOverflow) {
  ProductProcessControllerSource s;
  s.sensor = Sensor::AnalogInput;
  s.port = 3;
  EXPECT_EQ(s.SettingValue(), 23);
  s.sensor = Sensor::Thermistor;
  s.port = 2;
  EXPECT_EQ(s.SettingValue(), 12);
  // SettingValue does not ask whether the sensor is a member; it only adds. Twice 2147483647 is
  // 4294967294, which does not fit an int32_t, so the sum has to be made in 64 bits.
  s.sensor = static_cast<Sensor>(std::numeric_limits<int32_t>::max());
  s.port = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(s.SettingValue(), 2 * int64_t{std::numeric_limits<int32_t>::max()});
}

TEST(ProcessControllerSource, Encodes) {
  testsupport::ExpectRecordTable({
      {"analog input 3",
       [] {
         auto s = std::make_unique<ProductProcessControllerSource>();
         s->sensor = Sensor::AnalogInput;
         // On the wire the two parts stay separate fields, 20 and 3, instead of the combined 23.
         s->port = 3;
         return s;
       },
       R"({"sensor":20,"port":3})", "sensor:int32 port:int32"},
  });
}

}  // namespace
