// Planning speed and time along a geometric path: hand-worked straight
// runs, stops where axes reverse, the curvature limit and resampling.
#include <gtest/gtest.h>

#include <cmath>

#include "stream/pvt/generation.h"
#include "stream/pvt/path.h"
#include "stream/pvt/solvers.h"
#include "support/pvt_columns.h"

namespace pvtpathmotiontest {


stream::pathMotion Plan(const std::vector<std::vector<double>>& cols, double speed, double accel,
                        std::optional<int32_t> resample = std::nullopt) {
  auto [m, err] = stream::planMotionAlongPath(testsupport::MillimetreColumns(cols), speed, accel, resample);
  EXPECT_EQ(err, nullptr) << (err ? err->String() : "");
  return m;
}

double SpeedAt(const stream::pathMotion& m, size_t i) {
  std::vector<double> v;
  for (const auto& axis : m.velocities) v.push_back(axis[i]);
  return stream::Norm2(v);
}

TEST(PathMotion, StraightRunAcceleratesCruisesAndBrakes) {
  // 100 mm at 10 mm/s and 5 mm/s²: eleven calculation points 10 mm apart;
  // the speeds are 0, 10, ..., 10, 0, so the time is 2 + 8·1 + 2.
  auto m = Plan({{0, 100}}, 10, 5);
  ASSERT_EQ(m.times.size(), 2u);
  EXPECT_EQ(m.times[0], 0);
  EXPECT_NEAR(m.times[1], 12, 1e-9);
  EXPECT_EQ(m.positions[0], (std::vector<double>{0, 100}));
  EXPECT_EQ(m.velocities[0], (std::vector<double>{0, 0}));

  // Too short to reach the target speed: 1 mm in ten steps of 0.1 mm.
  auto shortRun = Plan({{0, 1}}, 10, 5);
  double t = 0, v = 0;
  for (int i = 1; i <= 10; i++) {
    const double next = i == 10 ? 0 : std::min({10.0, std::sqrt(v * v + 2 * 5 * 0.1), std::sqrt(2 * 5 * 0.1 * (10 - i))});
    t += 0.1 / ((v + next) / 2);
    v = next;
  }
  EXPECT_NEAR(shortRun.times[1], t, 1e-9);
}

TEST(PathMotion, StopsWhereEveryAxisReversesButNotWhereOnlySomeDo) {
  // One axis forth and back: a stop at the middle.
  auto back = Plan({{0, 10, 0}}, 10, 5);
  ASSERT_EQ(back.times.size(), 3u);
  EXPECT_EQ(back.velocities[0][1], 0);
  // Each half is then a run of 10 mm from rest to rest, about 2·sqrt(10/5)
  // s; passing the middle at speed would take about 2 s.
  EXPECT_NEAR(back.times[1], 2 * std::sqrt(2.0), 0.1);
  EXPECT_NEAR(back.times[2] - back.times[1], back.times[1], 1e-6);

  // Axis 0 reverses away from a calculation point, axis 1 keeps going.
  auto back2 = Plan({{0, 10, 3, 0}, {0, 10, 20, 30}}, 10, 5);
  ASSERT_EQ(back2.times.size(), 4u);
  for (size_t i = 1; i < 4; i++) EXPECT_GT(back2.times[i], back2.times[i - 1]);

  // Two axes where only the second reverses at the middle: limited by the
  // curvature there, not stopped.
  std::vector<std::vector<double>> corner = {{0, 10, 20}, {0, 10, 0}};
  auto m = Plan(corner, 1000, 5);
  auto [path, err] = stream::NewGeometricPath(testsupport::MillimetreColumns(corner), stream::interpolatorForNumPoints(3));
  ASSERT_EQ(err, nullptr);
  const double k = stream::Norm2(path->D2xDl2(0.5));
  ASSERT_GT(k, 0);
  EXPECT_NEAR(SpeedAt(m, 1), std::sqrt(5 / k), 1e-9);
  EXPECT_NEAR(m.velocities[1][1], 0, 1e-9);  // moving along axis 0 only
}

TEST(PathMotion, CurvesLimitTheSpeedAtEveryPoint) {
  // A sharp bend: the speed at the bend stays within sqrt(a / k).
  std::vector<std::vector<double>> cols = {{0, 5, 6, 6.5, 12}, {0, 0, 1, 6, 7}};
  auto m = Plan(cols, 1000, 20);
  auto [path, err] = stream::NewGeometricPath(testsupport::MillimetreColumns(cols), stream::interpolatorForNumPoints(5));
  ASSERT_EQ(err, nullptr);
  for (size_t i = 1; i + 1 < cols[0].size(); i++) {
    const double k = stream::Norm2(path->D2xDl2(path->Parameters[i]));
    EXPECT_LE(SpeedAt(m, i), std::sqrt(20 / k) + 1e-9) << i;
    EXPECT_GT(SpeedAt(m, i), 0) << i;
  }
  // The velocity is along the path's direction.
  const auto dir = path->DxDl(path->Parameters[2]);
  const double speed = SpeedAt(m, 2);
  EXPECT_NEAR(m.velocities[0][2], dir[0] * speed, 1e-9);
  EXPECT_NEAR(m.velocities[1][2], dir[1] * speed, 1e-9);
}

TEST(PathMotion, Resampling) {
  // Five points evenly spaced on a straight run.
  auto five = Plan({{0, 10, 100}, {0, 0, 0}}, 10, 5, 5);
  ASSERT_EQ(five.positions[0].size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_NEAR(five.positions[0][i], 25.0 * i, 1e-7) << i;

  auto two = Plan({{1, 4, 2}, {0, 3, 8}}, 10, 5, 2);
  EXPECT_EQ(two.positions[0], (std::vector<double>{1, 2}));
  EXPECT_EQ(two.positions[1], (std::vector<double>{0, 8}));

  // One point: the end of the path, at rest, at time 0.
  auto one = Plan({{1, 4, 2}, {0, 3, 8}}, 10, 5, 1);
  EXPECT_EQ(one.positions[0], (std::vector<double>{2}));
  EXPECT_EQ(one.positions[1], (std::vector<double>{8}));
  EXPECT_EQ(one.velocities[0], (std::vector<double>{0}));
  EXPECT_EQ(one.times, (std::vector<double>{0}));
}

TEST(PathMotion, CalculationPointsKeepEverySampleAndAddReversals) {
  auto [path, err] = stream::NewGeometricPath(testsupport::MillimetreColumns({{0, 10, 3, 0}, {0, 10, 20, 30}}),
                                              stream::interpolatorForNumPoints(4));
  ASSERT_EQ(err, nullptr);
  const auto calc = stream::generateCalculationPoints(path->Parameters, *path);
  // Axis 0 turns back after 10 and, as the spline overshoots 0, once more
  // before the end; axis 1 never turns.
  ASSERT_EQ(calc.reversals.size(), 2u);
  for (const auto& [at, axes] : calc.reversals) {
    EXPECT_EQ(axes, (std::vector<int>{0}));
    EXPECT_NEAR(path->DxDu(calc.uCritical[at])[0], 0, 1e-9);
  }
  EXPECT_EQ(calc.uCritical.size(), 10 * 4 - 9 + 2u);
  for (double u : path->Parameters)
    EXPECT_NE(std::find(calc.uCritical.begin(), calc.uCritical.end(), u), calc.uCritical.end());
  EXPECT_TRUE(std::is_sorted(calc.uCritical.begin(), calc.uCritical.end()));
}

TEST(PathMotion, RefusesTargetsAndCountsThatGiveNoMotion) {
  struct Case {
    const char* name;
    double speed, accel;
    std::optional<int32_t> resample;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no speed", 0, 5, std::nullopt, "Target speed must be greater than 0."},
      {"negative acceleration", 10, -1, std::nullopt, "Target acceleration must be greater than 0."},
      {"acceleration not a number", 10, NAN, std::nullopt, "Target acceleration must be greater than 0."},
      {"no points to resample", 10, 5, 0, "Resample number must be greater than 0."},
      {"too many points", 10, 5, stream::kMaxResampleNumber + 1, "Resample number must not be greater than 100000."},
  };
  for (const auto& c : cases) {
    auto [m, err] = stream::planMotionAlongPath(testsupport::MillimetreColumns({{0, 1}}), c.speed, c.accel, c.resample);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument) << c.name;
    EXPECT_EQ(err->Message(), c.text) << c.name;
  }
}

}  // namespace pvtpathmotiontest
