// Velocities and positions with continuous acceleration: hand-worked cases
// and the continuity they promise, checked on the cubics they describe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>

#include "logging/log.h"
#include "stream/pvt/generation.h"
#include "stream/pvt/transform.h"
#include "units/units.h"
#include "stream/pvt_items.h"
#include "support/log_capture.h"

namespace pvtgenmathtest {

// Checks the generation of velocities from positions and of positions from velocities by
// rebuilding the cubic between neighbouring points and comparing accelerations where two cubics
// meet. Times are durations: entry i is the time from point i-1 to point i, and entry 0 belongs to
// no segment. The tests on working units come first and hold the conversion of whole points and
// columns to what the registry gives for each value alone. They also hold the combined
// convert-and-transpose call to the result of the two separate calls, errors included. The last
// test covers segments of zero duration, which must fail with an error and a log line.
std::pair<std::vector<double>, errors::Err> Velocities(const std::vector<double>& positions,
                                                       const std::vector<double>& times, double start, double end) {
  return stream::generateVelocitiesContinuousAcceleration(positions, times, start, end);
}

// Accelerations at the start and end of the cubic through (0, p0, v0) and
// (h, p1, v1).
std::pair<double, double> HermiteAccelerations(double p0, double p1, double v0, double v1, double h) {
  // Follows from the second derivative of the cubic at its two ends. For 0 to 10 in one second
  // with velocities 0 and 22.5 it gives 60 - 45 = 15 at the start and -60 + 90 = 30 at the end.
  // The next segment, 10 to 30 with velocities 22.5 and 0, starts at 120 - 90 = 30, so the two
  // join smoothly. The duration h must not be zero.
  const double dp = p1 - p0;
  return {(6 * dp - (4 * v0 + 2 * v1) * h) / (h * h), (-6 * dp + (2 * v0 + 4 * v1) * h) / (h * h)};
}

// Acceleration jumps at the interior points of a full sequence.
void ExpectContinuousAcceleration(const std::vector<double>& p, const std::vector<double>& v,
                                  const std::vector<double>& t, double tol) {
  // The bound is written as i + 1 < size so that an empty sequence does not wrap around. Two
  // points have no interior point, and nothing is checked for them.
  for (size_t i = 1; i + 1 < p.size(); i++) {
    // The segment ending at point i lasts t[i] and the one leaving it lasts t[i + 1]. Mixing these
    // up would compare accelerations of the wrong cubics.
    const double before = HermiteAccelerations(p[i - 1], p[i], v[i - 1], v[i], t[i]).second;
    const double after = HermiteAccelerations(p[i], p[i + 1], v[i], v[i + 1], t[i + 1]).first;
    EXPECT_NEAR(before, after, tol) << "at point " << i;
  }
}

// Lines the process log receives while fn runs.
template <class Fn>
std::string Logged(Fn fn) {
  return testsupport::Logged("pvt_generation_math", fn);
}

// Points are put in working units with one look-up per run of a unit: the
// columns here alternate their units from point to point and from column
// to column, and every value must be what a conversion of its own gives.
TEST(PvtWorkingUnits, ConversionsFollowTheUnitOfEveryValue) {
  const units::units registry;
  struct Column {
    const char* units[3];  // cycled through point by point
  };
  // Some units stand twice in a row and others change at once, so both reusing a look-up and
  // replacing it are exercised.
  const Column positions[] = {{{"Length:centimetres", "Length:millimetres", "Length:inches"}},
                              {{"Angle:degrees", "Angle:degrees", "Angle:radians"}},
                              {{"Length:inches", "Length:centimetres", "Length:centimetres"}}};
  const Column velocities[] = {{{"Velocity:centimetres per second", "Velocity:inches per second",
                                 "Velocity:millimetres per second"}}};
  const char* times[3] = {"Time:milliseconds", "Time:seconds", "Time:milliseconds"};
  // A nullable starts out empty; emplace creates the measurement, and its unit can be set only
  // after that.
  auto measurement = [](double v, const char* unit) {
    dto::nullable<dto::Measurement> m;
    m.emplace().value = v;
    m->unit = unit;
    return m;
  };
  // Seven points take the cycle of three units round twice and one step into a third.
  std::vector<dto::AsciiPvtPartialPoint> points(7);
  for (size_t i = 0; i < points.size(); i++) {
    // Runs from -1.1 to 1.12, so both signs occur. The times use 1 + v * v and therefore stay
    // positive.
    const double v = 0.37 * static_cast<double>(i) - 1.1;
    for (size_t k = 0; k < std::size(positions); k++)
      points[i].positions.push_back(measurement(v * static_cast<double>(k + 1), positions[k].units[(i + k) % 3]));
    // A gap: the run of units goes on past it.
    points[i].velocities.push_back(i == 3 ? nullptr : measurement(-v, velocities[0].units[i % 3]));
    points[i].time = measurement(1 + v * v, times[i % 3]);
  }
  // The conversion changes the points in place. The copy keeps the given values for the
  // comparison, and for the failing call further down.
  std::vector<dto::AsciiPvtPartialPoint> converted = points;
  errors::Err err = stream::convertPointsToWorkingUnits(pvttest::Refs(converted), registry);
  ASSERT_FALSE(err) << err->Message();
  // Comparing bit patterns makes a difference in the last digit count, and also tells 0.0 from
  // -0.0. A failed ASSERT in here leaves only this lambda, not the test.
  auto expectSame = [&registry](const dto::Measurement& given, const dto::Measurement* got, const char* target) {
    ASSERT_TRUE(got);
    auto [want, wantErr] = registry.ConvertStaticUnit(given.value, *given.unit, target);
    ASSERT_FALSE(wantErr);
    EXPECT_EQ(std::bit_cast<uint64_t>(got->value), std::bit_cast<uint64_t>(want)) << *given.unit;
    EXPECT_EQ(got->unit.value_or(""), target);
  };
  for (size_t i = 0; i < points.size(); i++) {
    // The second axis is the rotary one and ends up in radians; the other two end up in
    // millimetres.
    for (size_t k = 0; k < std::size(positions); k++)
      expectSame(*points[i].positions[k], converted[i].positions[k].get(),
                 k == 1 ? "Angle:radians" : "Length:millimetres");
    // Point 3 was given no velocity, and the conversion must leave that gap empty.
    if (i == 3)
      EXPECT_FALSE(converted[i].velocities[0]);
    else
      expectSame(*points[i].velocities[0], converted[i].velocities[0].get(), "Velocity:millimetres per second");
    expectSame(*points[i].time, converted[i].time.get(), "Time:seconds");
  }

  // A unit that fails in the middle of a run fails the whole call as its
  // own conversion would.
  points[4].positions[2]->unit = "Length:furlongs";
  // Uses the original points, which are still in their mixed units, with one unknown unit in the
  // last axis of point 4.
  errors::Err failed = stream::convertPointsToWorkingUnits(pvttest::Refs(points), registry);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Message(), "Unknown unit: Length:furlongs");

  // A column converted back out of working units.
  dto::AsciiMeasurementSequence column;
  column.unit = "Length:millimetres";
  // The values include a negative zero, whose sign has to survive, and 1.7e308, close to the
  // largest double. Going to inches divides, so it still fits.
  column.values = {0.0, -0.0, 12.5, -1e-9, 1.7e308};
  auto [inches, colErr] = stream::convertMeasurementSequence(column, registry, "Length:inches");
  ASSERT_FALSE(colErr);
  for (size_t i = 0; i < column.values.size(); i++) {
    auto [want, wantErr] = registry.ConvertStaticUnit(column.values[i], "Length:millimetres", "Length:inches");
    ASSERT_FALSE(wantErr);
    EXPECT_EQ(std::bit_cast<uint64_t>(inches.values[i]), std::bit_cast<uint64_t>(want)) << i;
  }
  // Going to nanometres multiplies by a million, which takes 1.7e308 beyond the range of a double.
  // That one value fails the whole column, with the registry's own message.
  auto [big, bigErr] = stream::convertMeasurementSequence(column, registry, "Length:nanometres");
  ASSERT_TRUE(bigErr);
  auto [unused, wantBigErr] = registry.ConvertStaticUnit(1.7e308, "Length:millimetres", "Length:nanometres");
  ASSERT_TRUE(wantBigErr);
  EXPECT_EQ(bigErr->Message(), wantBigErr->Message());
}

// The points are converted and read as columns in one walk: what it gives,
// columns or error, is what the conversion of every point and then the
// transposition give, also when both would fail (the conversion's error
// comes first, even from a point after the one the transposition rejects).
TEST(PvtWorkingUnits, OneWalkConvertsAndTransposesAsTheTwoInTurn) {
  const units::units registry;
  auto measurement = [](double v, const char* unit) {
    dto::nullable<dto::Measurement> m;
    m.emplace().value = v;
    m->unit = unit;
    return m;
  };
  // Builds five points with a linear and a rotary axis. On request the first axis gets velocities
  // with a gap at point 2, and point 3 is marked relative so that the flags have something to
  // carry over.
  auto sequence = [&measurement](bool velocities) {
    std::vector<dto::AsciiPvtPartialPoint> points(5);
    for (size_t i = 0; i < points.size(); i++) {
      const double v = 1.3 * static_cast<double>(i) - 0.4;
      points[i].positions.push_back(measurement(v, i % 2 ? "Length:centimetres" : "Length:inches"));
      points[i].positions.push_back(measurement(-v, "Angle:degrees"));
      if (velocities) points[i].velocities.push_back(i == 2 ? nullptr : measurement(v / 3, "Velocity:inches per second"));
      points[i].time = measurement(0.5 + v * v, i % 2 ? "Time:milliseconds" : "Time:seconds");
      if (i == 3) points[i].relative = true;
    }
    return points;
  };
  // The first flag decides whether the points have velocities at all, the second is passed on to
  // the transposition, and change damages the points before either path sees them.
  struct Case {
    const char* name;
    bool velocities;
    bool optionalVelocities;
    std::function<void(std::vector<dto::AsciiPvtPartialPoint>&)> change;
  };
  const Case cases[] = {
      {"complete", false, true, [](auto&) {}},
      {"velocities with a gap", true, true, [](auto&) {}},
      {"velocities with a gap, not optional", true, false, [](auto&) {}},
      {"unknown unit late", false, true, [](auto& p) { p[4].positions[1]->unit = "Angle:furlongs"; }},
      {"time missing early, unknown unit late", false, true,
       [](auto& p) {
         p[1].time = nullptr;
         p[3].time->unit = "Time:fortnights";
       }},
      {"time missing", false, true, [](auto& p) { p[3].time = nullptr; }},
      {"position missing", true, false, [](auto& p) { p[2].positions[1] = nullptr; }},
      {"unit of another dimension", true, true, [](auto& p) { p[0].velocities[0]->unit = "Time:seconds"; }},
  };
  // Turns values into bit patterns so that whole columns can be compared exactly with one
  // EXPECT_EQ.
  const auto bits = [](const std::vector<double>& values) {
    std::vector<uint64_t> out;
    for (double v : values) out.push_back(std::bit_cast<uint64_t>(v));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<dto::AsciiPvtPartialPoint> apart = sequence(c.velocities);
    c.change(apart);
    // Has to be copied after the change and before the conversion: both paths must start from the
    // same damaged points, and the conversion below rewrites its own.
    std::vector<dto::AsciiPvtPartialPoint> together = apart;
    std::pair<stream::transposedData, errors::Err> want;
    // The transposition runs only if the conversion succeeded, so a conversion error hides one the
    // transposition would have raised. This is the order the single walk has to reproduce.
    if (errors::Err err = stream::convertPointsToWorkingUnits(pvttest::Refs(apart), registry))
      want.second = err;
    else
      want = stream::transposePoints(pvttest::Refs(apart), c.optionalVelocities);
    auto [got, err] = stream::convertAndTransposePoints(pvttest::Refs(together), registry, c.optionalVelocities);
    // Both must succeed or both must fail. If they disagree, exactly one error is set, and its
    // message is printed.
    ASSERT_EQ(!err, !want.second) << (err ? err->Message() : want.second->Message());
    if (err) {
      EXPECT_EQ(err->Type(), want.second->Type());
      EXPECT_EQ(err->Message(), want.second->Message());
      // After matching failures there are no columns to compare.
      continue;
    }
    const stream::pvtSequenceData& a = want.first.data;
    const stream::pvtSequenceData& b = got.data;
    // The column counts are asserted before the loops, which index both sides with the same k.
    ASSERT_EQ(a.positions.size(), b.positions.size());
    for (size_t k = 0; k < a.positions.size(); k++) {
      EXPECT_EQ(bits(a.positions[k].values), bits(b.positions[k].values));
      EXPECT_EQ(a.positions[k].unit, b.positions[k].unit);
    }
    ASSERT_EQ(a.velocities.size(), b.velocities.size());
    for (size_t k = 0; k < a.velocities.size(); k++) {
      EXPECT_EQ(bits(a.velocities[k].values), bits(b.velocities[k].values));
      EXPECT_EQ(a.velocities[k].unit, b.velocities[k].unit);
    }
    ASSERT_EQ(a.times.has_value(), b.times.has_value());
    if (a.times) {
      EXPECT_EQ(bits(a.times->values), bits(b.times->values));
      EXPECT_EQ(a.times->unit, b.times->unit);
    }
    EXPECT_EQ(a.relative, b.relative);
    ASSERT_EQ(want.first.optionalVelocities.has_value(), got.optionalVelocities.has_value());
    if (got.optionalVelocities) {
      ASSERT_EQ(want.first.optionalVelocities->size(), got.optionalVelocities->size());
      for (size_t k = 0; k < got.optionalVelocities->size(); k++) {
        // These entries may be gaps, so they are compared as optionals: a gap equals only another
        // gap.
        EXPECT_EQ((*want.first.optionalVelocities)[k].Values, (*got.optionalVelocities)[k].Values);
        EXPECT_EQ((*want.first.optionalVelocities)[k].Unit, (*got.optionalVelocities)[k].Unit);
      }
    }
  }
}

TEST(PvtVelocityGeneration, HandWorkedCases) {
  // Two points: at rest at both ends.
  auto [two, err2] = Velocities({0, 10}, {0, 1}, 0, 0);
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(two, (std::vector<double>{0, 0}));
  // 0, 10, 30 a second apart: -60 + 4·v1 = 120 - 4·v1 gives v1 = 22.5.
  auto [three, err3] = Velocities({0, 10, 30}, {0, 1, 1}, 0, 0);
  ASSERT_EQ(err3, nullptr);
  ASSERT_EQ(three.size(), 3u);
  // The middle velocity is solved for and gets a small tolerance. The end velocities are
  // prescribed, so they are compared exactly.
  EXPECT_NEAR(three[1], 22.5, 1e-12);
  EXPECT_EQ(three[0], 0);
  EXPECT_EQ(three[2], 0);
}

TEST(PvtVelocityGeneration, AccelerationIsContinuousAtEveryInteriorPoint) {
  // Uneven durations, changes of direction and end velocities other than zero. Points 3 and 4
  // share a position, which is solvable because the segment between them still takes 2 seconds.
  const std::vector<double> p = {0, 3, -2, 7.5, 7.5, 20, 11};
  const std::vector<double> t = {0, 0.5, 1.25, 0.2, 2, 0.75, 1};
  auto [v, err] = stream::generateVelocitiesContinuousAcceleration(p, t, 1.5, -4);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(v.size(), p.size());
  EXPECT_EQ(v.front(), 1.5);
  EXPECT_EQ(v.back(), -4);
  ExpectContinuousAcceleration(p, v, t, 1e-9);
}

// With p[0] at 0 four positions are unknown, but the three interior points give only three
// conditions. Zero acceleration at the start is the fourth and makes the answer unique.
TEST(PvtPositionGeneration, PositionsReproduceTheGivenVelocities) {
  const std::vector<double> w = {0, 10, 4, -3, 0};
  const std::vector<double> t = {0, 1, 0.5, 2, 1.5};
  auto [p, err] = stream::generatePositionsContinuousAcceleration(w, t, 0, 0);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(p.size(), w.size());
  EXPECT_EQ(p[0], 0);
  ExpectContinuousAcceleration(p, w, t, 1e-9);
  // Starts without acceleration.
  EXPECT_NEAR(HermiteAccelerations(p[0], p[1], w[0], w[1], t[1]).first, 0, 1e-9);
  // Velocities generated back from these positions are the given ones.
  auto [back, err2] = stream::generateVelocitiesContinuousAcceleration(p, t, w.front(), w.back());
  ASSERT_EQ(err2, nullptr);
  // Only the two end velocities were passed in. The interior ones come back because, for given
  // ends and positive durations, just one set of velocities makes the acceleration continuous.
  for (size_t i = 0; i < w.size(); i++) EXPECT_NEAR(back[i], w[i], 1e-9) << i;

  // Without any velocity there is no movement, so the result is compared exactly.
  auto [still, err3] = stream::generatePositionsContinuousAcceleration({0, 0}, {0, 1}, 0, 0);
  ASSERT_EQ(err3, nullptr);
  EXPECT_EQ(still, (std::vector<double>{0, 0}));
  // 0 to 10 in a second from rest: c = 0, 2c + 3d = 10, so 10/3.
  auto [ramp, err4] = stream::generatePositionsContinuousAcceleration({0, 10}, {0, 1}, 0, 0);
  ASSERT_EQ(err4, nullptr);
  EXPECT_NEAR(ramp[1], 10.0 / 3, 1e-12);
}

// The formulas divide by the duration of a segment, so a zero there leaves nothing to solve. The
// velocities case has it in the last segment, the positions case in the first; the leading 0 in
// both lists is not a segment.
TEST(PvtGenerationMath, ASegmentWithoutDurationHasNoSolution) {
  struct Case {
    const char* name;
    std::function<errors::Err()> run;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"velocities",
       [] { return Velocities({0, 1, 2}, {0, 1, 0}, 0, 0).second; },
       "GenerateVelocities failed to find solution to PVT path matrix: "},
      {"positions", [] { return stream::generatePositionsContinuousAcceleration({0, 1, 2}, {0, 0, 1}, 0, 0).second; },
       "GeneratePositions failed to find solution to PVT path matrix: "},
  };
  for (const auto& c : cases) {
    errors::Err err;
    // The error is stored from inside the lambda, so a single run yields both the error and the
    // log it wrote.
    const std::string log = Logged([&] { err = c.run(); });
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Type(), dto::Errors::PvtSequenceGenerationFailed) << c.name;
    EXPECT_EQ(err->Message(), "PVT sequence generation failed: Input has no possible solution.") << c.name;
    // Callers get the same message in both directions; the log line is what tells which generation
    // failed. Only its beginning is checked, and the detail after the colon is left open.
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  }
}

}  // namespace pvtgenmathtest
