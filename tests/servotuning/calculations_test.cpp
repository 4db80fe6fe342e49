// The servo-tuning calculations that need no device: interpolation of the
// guidance points, storage key words, the high-speed cut-off and the
// simple-tuning parameter list with its filter modes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "servotuning/servo_tuning.h"

namespace servotuningcalctest {
using namespace servotuning;

TEST(ServoTuningCalculations, InterpolationOverEvenlySpacedPoints) {
  const std::vector<double> points = {10, 20, 40};
  struct Case {
    double x, expected;
  } cases[] = {{0, 10}, {0.25, 15}, {0.5, 20}, {0.75, 30}, {1, 40}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(interpolateValue(c.x, points), c.expected) << c.x;
  for (double x : {0.0, 0.3, 1.0}) EXPECT_EQ(interpolateValue(x, {7}), 7);
}

TEST(ServoTuningCalculations, UserParameterNamesBecomeKebabCaseKeys) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Stiffness", "stiffness"},        {"dampingRatio", "damping-ratio"},
      {"  Settle Time ", "settle-time"}, {"HTTPServer", "http-server"},
      {"axis2Gain", "axis-2-gain"},      {"fc_1.hs", "fc-1-hs"},
      {"ABC", "abc"},                    {"a-b", "a-b"},
  };
  for (const Case& c : cases) EXPECT_EQ(kebabCase(c.name), c.key) << c.name;
  EXPECT_EQ(simpleTuneParamKey(3, "Settle Time"), "quarn.servo-tune.3.settle-time");
}

TEST(ServoTuningCalculations, HighSpeedCutOff) {
  struct Case {
    double fc, h;
  } cases[] = {{50, 50}, {99, 99}, {100, 100}, {200, 100}, {400, 100}, {1000, 250}};
  for (const Case& c : cases) EXPECT_EQ(highSpeedCutoff(c.fc), c.h) << c.fc;
}

Params P(std::initializer_list<std::pair<const char*, double>> list) {
  Params out;
  for (auto [n, v] : list) {
    dto::AsciiServoTuningParam p;
    p.name = n;
    p.value = v;
    out.push_back(p);
  }
  return out;
}

double Get(const Params& params, const std::string& name) {
  for (const auto& p : params)
    if (p.name == name) return p.value;
  ADD_FAILURE() << "no " << name;
  return NAN;
}

bool Has(const Params& params, const std::string& name) {
  for (const auto& p : params)
    if (p.name == name) return true;
  return false;
}

simpleCalcInput Input(Params raw) {
  simpleCalcInput in;
  in.raw = std::move(raw);
  in.paramNames = {"gain", "kp", "fc1", "fc", "tf", "zeta"};
  in.j0 = 1;
  in.j = 4;  // r = 1/2
  in.u = 2000;
  in.forque = 5;
  in.feedForward = true;
  return in;
}

TEST(ServoTuningCalculations, FilterModesScaleByTheInertiaRatio) {
  // fc1 wins over fc; both of its filters scale by r.
  auto [fc1, e1] = calculateSimpleParams(Input(P({{"fc", 10}, {"fc1", 100}, {"fc1.hs", 40}, {"kp", 8000}})));
  ASSERT_EQ(e1, nullptr);
  EXPECT_EQ(Get(fc1, "fc1"), 50);
  EXPECT_EQ(Get(fc1, "fc1.hs"), 20);
  EXPECT_EQ(Get(fc1, "fc"), 10);  // raw, kept from the guidance
  EXPECT_EQ(Get(fc1, "kp"), 2);   // 8000 / 1000 x r^2
  EXPECT_FALSE(Has(fc1, "fc2"));
  // The paramset's own names come first, in its order.
  EXPECT_EQ(fc1[0].name, "kp");
  EXPECT_EQ(fc1[1].name, "fc1");
  EXPECT_EQ(fc1[2].name, "fc");
  EXPECT_EQ(fc1[3].name, "gain");
  EXPECT_DOUBLE_EQ(Get(fc1, "gain"), 1e9 * 4 / (2000 * 5));
  EXPECT_NEAR(Get(fc1, "finv2"), 6.103515625, 1e-12);

  auto [fc, e2] = calculateSimpleParams(Input(P({{"fc", 10}, {"fc.hs", 6}, {"fc2", 30}})));
  ASSERT_EQ(e2, nullptr);
  EXPECT_EQ(Get(fc, "fc"), 5);
  EXPECT_EQ(Get(fc, "fc.hs"), 3);
  EXPECT_EQ(Get(fc, "fc2"), 15);
  EXPECT_EQ(Get(fc, "fc2.hs"), 0);

  auto [tf, e3] = calculateSimpleParams(Input(P({{"tf", 10}, {"tf.hs", 6}})));
  ASSERT_EQ(e3, nullptr);
  EXPECT_EQ(Get(tf, "tf"), 10);
  EXPECT_EQ(Get(tf, "tf.hs"), 6);

  auto in = Input(P({{"kp", 1}}));
  auto [none, e4] = calculateSimpleParams(in);
  ASSERT_NE(e4, nullptr);
  EXPECT_EQ(e4->Message(), "This device's guidance did not include a value for fc1, fc, or tf");
  in.j = 0;
  EXPECT_EQ(calculateSimpleParams(in).second->Message(), "Total system inertia must be greater than zero.");
  in = Input(P({{"tf", 1}}));
  in.feedForward = false;
  EXPECT_EQ(Get(calculateSimpleParams(in).first, "finv2"), 0);
}

}  // namespace servotuningcalctest

namespace servotuningcalctest {

// At the top of the range (x = 1) the value is the last point's own, read
// without looking past it. Each list here is followed in memory by a
// not-a-number left behind in its spare capacity, so a read one past the
// end shows in the result even where no sanitizer watches the read; in the
// sanitizer stage the exact-size lists of the test above catch it too.
TEST(ServoTuningCalculations, TheLastPointIsReadWithoutLookingPastIt) {
  for (size_t n : {1u, 2u, 3u, 7u}) {
    std::vector<double> points;
    points.reserve(n + 1);
    for (size_t i = 1; i <= n; i++) points.push_back(10.0 * static_cast<double>(i));
    points.push_back(std::nan(""));
    points.pop_back();
    EXPECT_EQ(interpolateValue(1, points), 10.0 * static_cast<double>(n)) << n << " points";
    EXPECT_EQ(interpolateValue(0, points), 10.0) << n << " points";
  }
}

}  // namespace servotuningcalctest
