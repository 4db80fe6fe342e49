// The three generation paths: units in and out, given values kept, actions
// put back, the failures of each step, and the paths through the library's
// C boundary.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <cmath>
#include <functional>
#include <memory>

#include "stream/pvt/generation.h"
#include "stream/pvt/generation_paths.h"
#include "support/pvt_columns.h"
#include "support/qrn_library.h"
#include "units/units.h"

namespace pvtgenpathstest {

using Item = dto::value_ptr<dto::AsciiPvtPartialSequenceItem>;
using Items = std::vector<Item>;

// The registry is built once, on the first call, and then shared by the tests through this
// reference, so nothing here may depend on a fresh one.
const units::units& Registry() {
  static const units::units u;
  return u;
}

// A nullopt unit gives a measurement that has a value but no unit, which the "no unit" failure
// needs. That differs from passing nullptr in place of a measurement, which means the axis has no
// value at all.
dto::nullable<dto::Measurement> M(double value, std::optional<std::string> unit) {
  auto m = dto::make_value<dto::Measurement>();
  m->value = value;
  m->unit = std::move(unit);
  return m;
}

// These names are optionals so that they can go straight into M() and be compared directly with
// the unit field of a result.
const std::optional<std::string> mm = "Length:millimetres";
const std::optional<std::string> cm = "Length:centimetres";
const std::optional<std::string> deg = "Angle:degrees";
const std::optional<std::string> mmps = "Velocity:millimetres per second";
const std::optional<std::string> cmps = "Velocity:centimetres per second";
const std::optional<std::string> sec = "Time:seconds";
const std::optional<std::string> mmps2 = "Acceleration:millimetres per second squared";

// The input of Point(), written as nested braces: positions, velocities, time and, if wanted, the
// relative flag. The constructor's default lets a point leave out the flag, as in {{M(0, mm)}, {},
// M(0, sec)}.
struct P {
  P(std::vector<dto::nullable<dto::Measurement>> p, std::vector<dto::nullable<dto::Measurement>> v,
    dto::value_ptr<dto::Measurement> t, std::optional<bool> r = std::nullopt)
      : positions(std::move(p)), velocities(std::move(v)), time(std::move(t)), relative(r) {}
  // One entry per axis. An empty list says nothing about the axes, while a list holding nullptr
  // has an axis without a value; the failure tables use both forms and expect different errors.
  std::vector<dto::nullable<dto::Measurement>> positions;
  std::vector<dto::nullable<dto::Measurement>> velocities;
  // Null where the request carries no time, as in the velocities-and-times tests, whose times are
  // a result.
  dto::value_ptr<dto::Measurement> time;
  std::optional<bool> relative;
};

// Takes P by value and moves its parts into the point, then wraps the point in the variant item,
// since a sequence may mix points and actions.
Item Point(P p) {
  auto point = dto::make_value<dto::AsciiPvtPartialPoint>();
  point->positions = std::move(p.positions);
  point->velocities = std::move(p.velocities);
  point->time = std::move(p.time);
  point->relative = p.relative;
  auto item = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
  item->SetPvtPartialPoint(std::move(point));
  return item;
}

// The buffer number is the only thing set. Tests use it to tell which action came back in which
// place.
Item Call(int32_t buffer) {
  auto action = dto::make_value<dto::AsciiPvtCallAction>();
  action->bufferNumber = buffer;
  auto item = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
  item->SetPvtCallAction(std::move(action));
  return item;
}

// One value of the response: series s of point item i.
struct Out {
  // Only a reference is held, so the response must outlive the Out made from it.
  const dto::PvtGenerateSequenceResponse& r;
  // The index counts all items of the sequence, actions included: in {Call, Point, Point} the
  // first point is item 1.
  const dto::AsciiPvtPoint& point(size_t i) const {
    auto [p, st] = r.sequenceData.at(i)->GetPvtPoint();
    EXPECT_TRUE(st.ok()) << "item " << i << " is not a point";
    return *p;
  }
  // at() throws for a missing item or axis, so a result that is too short shows up as a failed
  // test instead of a read past the end.
  const dto::Measurement& pos(size_t i, size_t s) const { return *point(i).positions.at(s); }
  const dto::Measurement& vel(size_t i, size_t s) const { return *point(i).velocities.at(s); }
  const dto::Measurement& time(size_t i) const { return *point(i).time; }
};

// Runs a path that is expected to succeed. The result is handed back even after a failure and may
// then be null, so callers check it with ASSERT_NE before they dereference it.
template <class Req>
std::unique_ptr<dto::PvtGenerateSequenceResponse> Ok(stream::GeneratedSequence (*fn)(const Req&, const ioc::Units&),
                                                     const Req& req) {
  auto [r, err] = fn(req, Registry());
  // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns without a value and so
  // cannot be used in a function that returns one.
  EXPECT_EQ(err, nullptr) << (err ? err->String() : "");
  return std::move(r);
}

// A request that must fail, with the error it must fail with.
template <class Input>
struct FailureCase {
  const char* name;
  // Items for the velocity and position paths, but a complete request for velocities and times,
  // where the speed, units and resample number vary as well.
  Input input;
  dto::Errors kind;
  // Compared with the whole message, so a change of wording in the library has to be made here
  // too.
  std::string text;
};

// Works for all three paths: makeRequest turns the input of a case into the request type that fn
// takes. Each case must give a null response together with an error of the right type and text.
template <class Req, class Input, class MakeRequest>
void ExpectFailures(stream::GeneratedSequence (*fn)(const Req&, const ioc::Units&),
                    const std::vector<FailureCase<Input>>& cases, MakeRequest makeRequest) {
  for (const auto& c : cases) {
    auto [r, err] = fn(makeRequest(c.input), Registry());
    EXPECT_EQ(r, nullptr) << c.name;
    // Fatal because the next lines dereference the error. It ends the whole table, so the cases
    // after this one are not run.
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Type(), c.kind) << c.name;
    EXPECT_EQ(err->Message(), c.text) << c.name;
  }
}

// Has a single parameter so that it can be passed to ExpectFailures as makeRequest; the same holds
// for PositionsRequest.
dto::PvtGenerateVelocitiesRequest VelocitiesRequest(Items items) {
  dto::PvtGenerateVelocitiesRequest r;
  r.sequenceItems = std::move(items);
  return r;
}

dto::PvtGeneratePositionsRequest PositionsRequest(Items items) {
  dto::PvtGeneratePositionsRequest r;
  r.sequenceItems = std::move(items);
  return r;
}

// Speed and acceleration are in mm/s and mm/s² whatever unit the points use, so a test with points
// in cm also covers mixed units. Without a resample number the path keeps the points it was given.
dto::PvtGenerateVelocitiesAndTimesRequest VatRequest(Items items, double speed, double accel,
                                                     std::optional<int32_t> resample = std::nullopt) {
  dto::PvtGenerateVelocitiesAndTimesRequest r;
  r.sequenceItems = std::move(items);
  r.targetSpeed = dto::make_value<dto::Measurement>();
  r.targetSpeed->value = speed;
  r.targetSpeed->unit = mmps;
  r.targetAcceleration = dto::make_value<dto::Measurement>();
  r.targetAcceleration->value = accel;
  r.targetAcceleration->unit = mmps2;
  r.resampleNumber = resample;
  return r;
}

// ---- velocities ---------------------------------------------------------------------------

TEST(PvtGenerateVelocities, ComputesMissingVelocitiesInTheRequestsUnits) {
  // Two points: at rest at both ends, in the velocity unit matching mm.
  auto two = Ok(stream::generateVelocities,
                VelocitiesRequest({Point({{M(0, mm)}, {}, M(0, sec)}), Point({{M(10, mm)}, {}, M(1, sec)})}));
  ASSERT_NE(two, nullptr);
  Out o{*two};
  EXPECT_EQ(o.vel(0, 0).value, 0);
  EXPECT_EQ(o.vel(1, 0).value, 0);
  // No velocity was given, so the unit follows from that of the position: millimetres lead to
  // millimetres per second.
  EXPECT_EQ(o.vel(1, 0).unit, mmps);
  EXPECT_EQ(o.pos(1, 0).value, 10);
  EXPECT_EQ(o.pos(1, 0).unit, mm);
  EXPECT_EQ(o.time(1).value, 1);

  // 0, 1, 3 cm a second apart (milliseconds here): the middle velocity is
  // 2.25 cm/s; degrees give degrees per second.
  auto three = Ok(stream::generateVelocities,
                  VelocitiesRequest({Point({{M(0, cm), M(0, deg)}, {}, M(0, "Time:milliseconds")}),
                                     Point({{M(1, cm), M(10, deg)}, {}, M(1000, "Time:milliseconds")}),
                                     Point({{M(3, cm), M(30, deg)}, {}, M(1000, "Time:milliseconds")})}));
  ASSERT_NE(three, nullptr);
  Out t{*three};
  // With equal steps of 1 s, continuous acceleration at the middle point requires v0 + 4·v1 + v2 =
  // 3·(p2 - p0). At rest at both ends this is 4·v1 = 3·3, so v1 = 2.25.
  EXPECT_NEAR(t.vel(1, 0).value, 2.25, 1e-12);
  EXPECT_EQ(t.vel(1, 0).unit, cmps);
  // The same equation for the second axis: 3·30 / 4 = 22.5. Each axis gets a velocity unit of its
  // own.
  EXPECT_NEAR(t.vel(1, 1).value, 22.5, 1e-9);
  EXPECT_EQ(t.vel(1, 1).unit, "Angular Velocity:degrees per second");
  EXPECT_NEAR(t.pos(2, 1).value, 30, 1e-12);
  // The time of a point is the duration since the point before it, so this is 1000 and not the
  // 2000 elapsed since the start.
  EXPECT_NEAR(t.time(2).value, 1000, 1e-9);
  EXPECT_EQ(t.time(2).unit, "Time:milliseconds");
}

TEST(PvtGenerateVelocities, GivenVelocitiesStayAndGapsAreSolvedBetweenThem) {
  // 0, 10, 30, 40 mm a second apart with 1 cm/s given at point 1: the
  // column comes back in cm/s, the given value unchanged, and points 1 to 3
  // are solved as their own sequence from 10 mm/s to rest.
  auto r = Ok(stream::generateVelocities,
              VelocitiesRequest({Point({{M(0, mm)}, {}, M(0, sec)}), Point({{M(10, mm)}, {M(1, cmps)}, M(1, sec)}),
                                 Point({{M(30, mm)}, {}, M(1, sec)}), Point({{M(40, mm)}, {}, M(1, sec)})}));
  ASSERT_NE(r, nullptr);
  Out o{*r};
  EXPECT_NEAR(o.vel(1, 0).value, 1, 1e-15);
  // One given velocity sets the unit for the whole column, including the points whose velocity is
  // computed, although the positions are in millimetres.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(o.vel(i, 0).unit, cmps);
  EXPECT_EQ(o.vel(0, 0).value, 0);
  EXPECT_EQ(o.vel(3, 0).value, 0);
  // The stretch after the given velocity, in millimetres and seconds. Its first time is 0 because
  // the stretch starts at that point.
  const std::vector<double> subPositions{10, 30, 40}, subTimes{0, 1, 1};
  // The last two arguments are the velocities at the ends: 10 mm/s, which is the given 1 cm/s, and
  // 0. By hand, 10 + 4·v + 0 = 3·(40 - 10) gives v = 20 mm/s.
  auto [sub, err] = stream::generateVelocitiesContinuousAcceleration(subPositions, subTimes, 10, 0);
  ASSERT_EQ(err, nullptr);
  // Dividing by 10 turns mm/s into cm/s, so the value expected here is 2.
  EXPECT_NEAR(o.vel(2, 0).value, sub[1] / 10, 1e-12);
}

TEST(PvtGenerateVelocities, RepeatedPointsStandStillAndActionsKeepTheirPlace) {
  auto r = Ok(stream::generateVelocities,
              VelocitiesRequest({Call(3), Point({{M(0, mm)}, {}, M(0, sec)}), Point({{M(5, mm)}, {}, M(1, sec)}),
                                 Call(4), Point({{M(5, mm)}, {}, M(1, sec)}), Point({{M(9, mm)}, {}, M(1, sec)})}));
  ASSERT_NE(r, nullptr);
  // Four points and two actions go in and six items come out; the repeated point is kept here,
  // unlike in the velocities-and-times path.
  ASSERT_EQ(r->sequenceData.size(), 6u);
  EXPECT_EQ(r->sequenceData[0]->variantValueType, "PvtCallAction");
  EXPECT_EQ(r->sequenceData[0]->pvtCallActionValue->bufferNumber, 3);
  EXPECT_EQ(r->sequenceData[3]->variantValueType, "PvtCallAction");
  EXPECT_EQ(r->sequenceData[3]->pvtCallActionValue->bufferNumber, 4);
  Out o{*r};
  // Items 2 and 4 are both at 5 mm, with an action between them. A smooth curve through 0, 5, 5, 9
  // would pass them at 3.2 and 2.2 mm/s and leave the position in between, so exactly 0 shows that
  // the axis really waits there.
  EXPECT_EQ(o.vel(2, 0).value, 0);
  EXPECT_EQ(o.vel(4, 0).value, 0);
  EXPECT_EQ(o.vel(5, 0).value, 0);
  EXPECT_EQ(o.vel(2, 0).unit, mmps);
}

TEST(PvtGenerateVelocities, RelativePositionsComeBackRelative) {
  auto r = Ok(stream::generateVelocities,
              VelocitiesRequest({Point({{M(0, mm)}, {}, M(0, sec)}), Point({{M(10, mm)}, {}, M(1, sec), true}),
                                 Point({{M(20, mm)}, {}, M(1, sec), true})}));
  ASSERT_NE(r, nullptr);
  Out o{*r};
  // The relative 20 as it was sent, not the absolute 30 that the planning used.
  EXPECT_EQ(o.pos(2, 0).value, 20);
  EXPECT_TRUE(o.point(2).relative);
  // Planned on the absolute 0, 10, 30: as the hand-worked 22.5 mm/s.
  EXPECT_NEAR(o.vel(1, 0).value, 22.5, 1e-12);
}

TEST(PvtGenerateVelocities, Failures) {
  // The rows cover different steps: finding points, positions, times and units, checking that
  // units match, and solving. The angle case sends degrees but its message names radians, the unit
  // in which the compatibility check sees the positions. A zero duration with movement is
  // well-formed input, so it fails as a generation error and not as an invalid argument.
  const std::vector<FailureCase<Items>> cases = {
      {"no points", {Call(1)}, dto::Errors::InvalidArgument, "No points provided for velocity generation."},
      {"first point without position",
       {Point({{nullptr}, {}, M(0, sec)}), Point({{M(1, mm)}, {}, M(1, sec)})},
       dto::Errors::InvalidArgument,
       "Points must have positions defined for velocity generation."},
      // The later positions must not be dropped for lack of a series count.
      {"positions only after an empty first point",
       {Point({{}, {}, M(0, sec)}), Point({{M(1, mm)}, {}, M(1, sec)})},
       dto::Errors::InvalidArgument,
       "Partially defined position sequences are not allowed."},
      {"no times", {Point({{M(0, mm)}, {}, nullptr}), Point({{M(1, mm)}, {}, nullptr})},
       dto::Errors::InvalidArgument, "No time data found in the input."},
      {"no unit", {Point({{M(0, std::nullopt)}, {}, M(0, sec)}), Point({{M(1, std::nullopt)}, {}, M(1, sec)})},
       dto::Errors::ConversionFailed, "Unknown unit: "},
      {"one point", {Point({{M(0, mm)}, {}, M(0, sec)})}, dto::Errors::InvalidArgument,
       "Input sequence must have at least 2 points."},
      {"angle with linear velocity",
       {Point({{M(0, deg)}, {M(0, mmps)}, M(0, sec)}), Point({{M(1, deg)}, {M(0, mmps)}, M(1, sec)})},
       dto::Errors::InvalidArgument,
       "Position unit \"Angle:radians\" and velocity unit \"Velocity:millimetres per second\" are not compatible."},
      {"an axis without velocities beside one with",
       {Point({{M(0, mm), M(0, mm)}, {M(0, mmps), nullptr}, M(0, sec)}),
        Point({{M(1, mm), M(2, mm)}, {M(0, mmps), nullptr}, M(1, sec)})},
       dto::Errors::InvalidArgument, "Velocity unit is not a valid unit of velocity. Unit: ."},
      {"more velocities than positions",
       {Point({{M(0, mm)}, {M(0, mmps), M(0, mmps)}, M(0, sec)}), Point({{M(1, mm)}, {}, M(1, sec)})},
       dto::Errors::InvalidArgument,
       "Point at index 0 has 2 velocity values but the first point has only 1 position values."},
      {"zero duration", {Point({{M(0, mm)}, {}, M(0, sec)}), Point({{M(1, mm)}, {}, M(0, sec)})},
       dto::Errors::PvtSequenceGenerationFailed, "PVT sequence generation failed: Input has no possible solution."},
  };
  ExpectFailures(stream::generateVelocities, cases, VelocitiesRequest);
}

// ---- positions ------------------------------------------------------------------------------

TEST(PvtGeneratePositions, ComputesAbsolutePositionsFromZero) {
  // The points are flagged as relative although they carry no positions; the flag must not
  // survive, as the positions computed for them are absolute.
  auto r = Ok(stream::generatePositions,
              PositionsRequest({Point({{}, {M(0, cmps)}, M(0, sec), true}), Point({{}, {M(1, cmps)}, M(1, sec), true}),
                                Call(7), Point({{}, {M(0, cmps)}, M(1, sec), true})}));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->sequenceData.size(), 4u);
  EXPECT_EQ(r->sequenceData[2]->variantValueType, "PvtCallAction");
  Out o{*r};
  // Worked in mm/s, so the request's 1 cm/s is 10 here and the wanted positions are in
  // millimetres, hence the division by 10 below.
  auto [want, err] = stream::generatePositionsContinuousAcceleration({0, 10, 0}, {0, 1, 1}, 0, 0);
  ASSERT_EQ(err, nullptr);
  // Places of the three points in the response; item 2 is the action.
  const size_t items[] = {0, 1, 3};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NEAR(o.pos(items[i], 0).value, want[i] / 10, 1e-12) << i;
    EXPECT_EQ(o.pos(items[i], 0).unit, cm);
    EXPECT_FALSE(o.point(items[i]).relative);
    EXPECT_EQ(o.vel(items[i], 0).unit, cmps);
  }
  EXPECT_EQ(o.pos(0, 0).value, 0);
  EXPECT_NEAR(o.vel(1, 0).value, 1, 1e-15);

  auto still = Ok(stream::generatePositions, PositionsRequest({Point({{}, {M(0, mmps)}, M(0, sec)}),
                                                               Point({{}, {M(0, mmps)}, M(2, sec)})}));
  ASSERT_NE(still, nullptr);
  // Two seconds at zero velocity must not move the axis at all, so the comparison is exact.
  EXPECT_EQ(Out{*still}.pos(1, 0).value, 0);
}

TEST(PvtGeneratePositions, Failures) {
  // A missing velocity gives the same message on the first point and on a later one. A length in
  // place of a velocity is a known unit of the wrong kind, so it is an invalid argument and not a
  // failed conversion.
  const std::vector<FailureCase<Items>> cases = {
      {"no points", {}, dto::Errors::InvalidArgument, "No points provided for position generation."},
      {"first point without velocity",
       {Point({{}, {nullptr}, M(0, sec)}), Point({{}, {M(1, mmps)}, M(1, sec)})},
       dto::Errors::InvalidArgument, "Points must have velocities defined for position generation."},
      {"no times", {Point({{}, {M(0, mmps)}, nullptr}), Point({{}, {M(0, mmps)}, nullptr})},
       dto::Errors::InvalidArgument, "No time data found in the input."},
      {"a length as velocity", {Point({{}, {M(0, mm)}, M(0, sec)}), Point({{}, {M(0, mm)}, M(1, sec)})},
       dto::Errors::InvalidArgument, "Velocity unit is not a valid unit of velocity. Unit: Length:millimetres."},
      {"a velocity missing later",
       {Point({{}, {M(0, mmps)}, M(0, sec)}), Point({{}, {nullptr}, M(1, sec)})},
       dto::Errors::InvalidArgument, "Points must have velocities defined for position generation."},
  };
  ExpectFailures(stream::generatePositions, cases, PositionsRequest);
}

// ---- velocities and times ---------------------------------------------------------------------

TEST(PvtGenerateVelocitiesAndTimes, StraightRunInTheRequestsUnits) {
  // 100 mm at 10 mm/s and 5 mm/s², given in cm: 12 s, at rest at both ends.
  auto r = Ok(stream::generateVelocitiesAndTimes,
              VatRequest({Point({{M(0, cm)}, {}, nullptr}), Point({{M(10, cm)}, {}, nullptr})}, 10, 5));
  ASSERT_NE(r, nullptr);
  Out o{*r};
  EXPECT_NEAR(o.pos(1, 0).value, 10, 1e-12);
  EXPECT_EQ(o.pos(1, 0).unit, cm);
  EXPECT_EQ(o.vel(1, 0).value, 0);
  EXPECT_EQ(o.vel(1, 0).unit, cmps);
  EXPECT_EQ(o.time(0).value, 0);
  // Reaching 10 mm/s at 5 mm/s² takes 2 s and 10 mm, and so does stopping. The remaining 80 mm
  // take 8 s, which makes 2 + 8 + 2 = 12.
  EXPECT_NEAR(o.time(1).value, 12, 1e-9);
  // The request has no times to take a unit from, and the result is in seconds.
  EXPECT_EQ(o.time(1).unit, sec);
}

TEST(PvtGenerateVelocitiesAndTimes, TimesAreDurationsAndRepeatedPointsGo) {
  // 0, 10, 10, 10, 30 on a straight line: the repeats are dropped; the
  // times of the result are durations that add up to the whole run.
  auto r = Ok(stream::generateVelocitiesAndTimes,
              VatRequest({Point({{M(0, mm)}, {}, nullptr}), Point({{M(10, mm)}, {}, nullptr}),
                          Point({{M(10, mm)}, {}, nullptr}), Point({{M(10, mm)}, {}, nullptr}),
                          Point({{M(30, mm)}, {}, nullptr})},
                         10, 5));
  ASSERT_NE(r, nullptr);
  // Of the three points at 10 mm one is left, so the response is shorter than the request and its
  // indices no longer match the input.
  ASSERT_EQ(r->sequenceData.size(), 3u);
  Out o{*r};
  // The planner run directly on the distinct points serves as the reference.
  auto [whole, err] = stream::planMotionAlongPath(testsupport::MillimetreColumns({{0, 10, 30}}), 10, 5, std::nullopt);
  ASSERT_EQ(err, nullptr);
  EXPECT_NEAR(o.time(1).value, whole.times[1], 1e-12);
  // The planner counts time from the start of the path while the response holds durations, hence
  // the difference of neighbouring times.
  EXPECT_NEAR(o.time(2).value, whole.times[2] - whole.times[1], 1e-12);
  EXPECT_NEAR(o.vel(1, 0).value, whole.velocities[0][1], 1e-12);
}

TEST(PvtGenerateVelocitiesAndTimes, RelativeAndResampledSequences) {
  // Without resampling, relative points come back as given.
  auto rel = Ok(stream::generateVelocitiesAndTimes,
                VatRequest({Point({{M(0, mm)}, {}, nullptr}), Point({{M(10, mm)}, {}, nullptr, true}),
                            Point({{M(5, mm)}, {}, nullptr, true})},
                           10, 5));
  ASSERT_NE(rel, nullptr);
  Out o{*rel};
  // The absolute path is 0, 10, 15; the last point still reads 5, the step from the point before
  // it.
  EXPECT_EQ(o.pos(2, 0).value, 5);
  EXPECT_TRUE(o.point(2).relative);

  // Resampled into 5 points evenly spread over 0 .. 40 mm.
  auto five = Ok(stream::generateVelocitiesAndTimes,
                 VatRequest({Point({{M(0, mm)}, {}, nullptr}), Point({{M(40, mm)}, {}, nullptr})}, 10, 5, 5));
  ASSERT_NE(five, nullptr);
  // The resample number counts points, both ends included, so 5 points make 4 steps of 40 / 4 = 10
  // mm.
  ASSERT_EQ(five->sequenceData.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_NEAR(Out{*five}.pos(i, 0).value, 10.0 * i, 1e-9);
}

TEST(PvtGenerateVelocitiesAndTimes, Failures) {
  // A function and not a shared value, so that each case gets items of its own to move into its
  // request.
  auto two = [] { return Items{Point({{M(0, mm)}, {}, nullptr}), Point({{M(10, mm)}, {}, nullptr})}; };
  // Replaces the units that VatRequest fixes, leaving the numbers alone. The request is taken by
  // value, so the change stays within one case.
  auto withUnits = [](dto::PvtGenerateVelocitiesAndTimesRequest r, std::optional<std::string> speed,
                      std::optional<std::string> accel) {
    r.targetSpeed->unit = std::move(speed);
    r.targetAcceleration->unit = std::move(accel);
    return r;
  };
  // Two cases look alike but fail differently: a single point is too few from the outset, while
  // two equal points are enough in number and fail for want of distinct ones. The rotary cases
  // show that the speed must match the kind of axis, and that several axes together need lengths
  // even when all the units agree.
  const std::vector<FailureCase<dto::PvtGenerateVelocitiesAndTimesRequest>> cases = {
      {"resampling with actions", VatRequest({Point({{M(0, mm)}, {}, nullptr}), Call(1), Point({{M(1, mm)}, {}, nullptr})}, 10, 5, 3),
       dto::Errors::InvalidArgument, "Resampling is not supported for sequences with actions."},
      {"no points", VatRequest({}, 10, 5), dto::Errors::InvalidArgument,
       "No points provided for velocity and time generation."},
      {"first point without position", VatRequest({Point({{nullptr}, {}, nullptr}), Point({{M(1, mm)}, {}, nullptr})}, 10, 5),
       dto::Errors::InvalidArgument, "Points must have positions defined for velocity and time generation."},
      {"one point", VatRequest({Point({{M(1, mm)}, {}, nullptr})}, 10, 5), dto::Errors::InvalidArgument,
       "Position sequence must have at least two points."},
      {"resample 0", VatRequest(two(), 10, 5, 0), dto::Errors::InvalidArgument,
       "Resample number must be greater than 0."},
      {"resampling relative points",
       VatRequest({Point({{M(0, mm)}, {}, nullptr}), Point({{M(1, mm)}, {}, nullptr, true})}, 10, 5, 3),
       dto::Errors::InvalidArgument, "Resampling a sequence which contains relative positions is not allowed."},
      {"speed in a length unit", withUnits(VatRequest(two(), 10, 5), mm, mmps2), dto::Errors::InvalidArgument,
       "Velocity unit is not a valid unit of velocity. Unit: Length:millimetres."},
      {"rotary axis with linear speed",
       withUnits(VatRequest({Point({{M(0, deg)}, {}, nullptr}), Point({{M(10, deg)}, {}, nullptr})}, 10, 5), mmps,
                 mmps2),
       dto::Errors::InvalidArgument, "Positions, target speed and target acceleration units are inconsistent."},
      {"two rotary axes",
       withUnits(VatRequest({Point({{M(0, deg), M(0, deg)}, {}, nullptr}), Point({{M(10, deg), M(5, deg)}, {}, nullptr})},
                            1, 1),
                 "Angular Velocity:degrees per second", "Angular Acceleration:degrees per second squared"),
       dto::Errors::InvalidArgument,
       "Position sequence unit is not a valid unit of length. Unit: Angle:radians. Unable to generate non-linear "
       "multi-axis paths."},
      {"only repeated points",
       VatRequest({Point({{M(3, mm)}, {}, nullptr}), Point({{M(3, mm)}, {}, nullptr})}, 10, 5),
       dto::Errors::InvalidArgument, "A path needs at least two distinct points."},
      {"no speed", VatRequest(two(), 0, 5), dto::Errors::InvalidArgument, "Target speed must be greater than 0."},
  };
  // The cases already hold complete requests, so they are passed on unchanged.
  ExpectFailures(stream::generateVelocitiesAndTimes, cases, [](const auto& req) { return req; });
}

// ---- through the C boundary -----------------------------------------------------------------------

using PvtGenerationBoundary = testsupport::QrnModeTest;

TEST_P(PvtGenerationBoundary, EachPathAnswersWithTheGeneratedSequence) {
  // Mode 0 exchanges BSON and mode 1 JSON.
  const int mode = GetParam();
  auto v = VelocitiesRequest({Point({{M(0, mm)}, {}, M(0, sec)}), Point({{M(10, mm)}, {}, M(1, sec)}),
                              Point({{M(30, mm)}, {}, M(1, sec)})});
  auto a = testsupport::CallPath("device/pvt_generate_velocities", &v, mode);
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::PvtGenerateSequenceResponse rv;
  a.Record(rv, mode);
  // 3·30 / 4 = 22.5 mm/s for 0, 10, 30 at one-second steps.
  EXPECT_NEAR(Out{rv}.vel(1, 0).value, 22.5, 1e-12);

  auto p = PositionsRequest({Point({{}, {M(0, mmps)}, M(0, sec)}), Point({{}, {M(10, mmps)}, M(1, sec)})});
  auto b = testsupport::CallPath("device/pvt_generate_positions", &p, mode);
  ASSERT_TRUE(b.ok()) << b.envelope.errorMessage;
  dto::PvtGenerateSequenceResponse rp;
  b.Record(rp, mode);
  // A cubic that starts at 0 with neither velocity nor acceleration is p = c·t³. Reaching 10 mm/s
  // after 1 s needs 3c = 10, so p(1) = 10/3; constant acceleration would give 5.
  EXPECT_NEAR(Out{rp}.pos(1, 0).value, 10.0 / 3, 1e-12);

  auto t = VatRequest({Point({{M(0, mm)}, {}, nullptr}), Point({{M(100, mm)}, {}, nullptr})}, 10, 5);
  auto c = testsupport::CallPath("device/pvt_generate_velocities_and_times", &t, mode);
  ASSERT_TRUE(c.ok()) << c.envelope.errorMessage;
  dto::PvtGenerateSequenceResponse rt;
  c.Record(rt, mode);
  EXPECT_NEAR(Out{rt}.time(1).value, 12, 1e-9);
}

TEST_P(PvtGenerationBoundary, FailuresArriveAsErrorResponses) {
  const int mode = GetParam();
  // A request without its target speed, which the record itself would
  // refuse to encode.
  const std::string json =
      R"({"sequenceItems":[],"targetAcceleration":{"value":5,"unit":"Acceleration:millimetres per second squared"}})";
  testsupport::Bytes body = testsupport::Text(json);
  if (mode == 0) {
    bson_error_t error;
    // The length -1 makes libbson measure the text up to its terminating zero. The document
    // returned belongs to the caller.
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error);
    ASSERT_NE(doc, nullptr) << error.message;
    // The bytes are copied into the body first, because destroying the document frees them.
    body.assign(bson_get_data(doc), bson_get_data(doc) + doc->len);
    bson_destroy(doc);
  }
  dto::GatewayRequest env;
  env.request = "device/pvt_generate_velocities_and_times";
  // The buffer is put together by hand, envelope first and body second, because the body comes
  // from raw text and not from a record.
  auto a = testsupport::CallSync(testsupport::MakeBuffer({testsupport::Encode(env, mode), body}), mode);
  EXPECT_FALSE(a.ok());
  // The item list is empty as well, yet the error is about the target speed: decoding refuses the
  // request before the generation can complain about missing points.
  EXPECT_EQ(a.envelope.errorMessage,
            "Invalid request data: Required property TargetSpeed of PvtGenerateVelocitiesAndTimesRequest is nil");

  auto v = VelocitiesRequest({Point({{M(0, mm)}, {}, M(0, sec)})});
  auto b = testsupport::CallPath("device/pvt_generate_velocities", &v, mode);
  // An error from the generation itself crosses the boundary with its type and message intact, the
  // same text as in the direct failure test.
  EXPECT_EQ(b.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(b.envelope.errorMessage, "Input sequence must have at least 2 points.");
}

// Inputs at the edges of the double range give results that are not finite;
// these are refused as a failed generation instead of being answered (BSON)
// or failing in the encoder (JSON).
TEST_P(PvtGenerationBoundary, ResultsThatAreNotFiniteFailTheGeneration) {
  const int mode = GetParam();
  struct Case {
    const char* name;
    const char* path;
    // Returns the base class, so one table could hold requests of different types, and builds the
    // request only when its case runs.
    std::function<std::unique_ptr<dto::Message>()> request;
  };
  // The inputs themselves are finite doubles. 1e-320 is greater than 0 and so counts as a target
  // speed, but 10 mm divided by it is about 1e321, beyond the largest double of about 1.8e308.
  const std::vector<Case> cases = {
      {"tiny target speed", "device/pvt_generate_velocities_and_times",
       [] {
         return std::make_unique<dto::PvtGenerateVelocitiesAndTimesRequest>(
             VatRequest({Point({{M(0, mm)}, {}, nullptr}), Point({{M(10, mm)}, {}, nullptr})}, 1e-320, 5));
       }},
      {"path length overflows", "device/pvt_generate_velocities_and_times",
       [] {
         return std::make_unique<dto::PvtGenerateVelocitiesAndTimesRequest>(
             VatRequest({Point({{M(0, mm)}, {}, nullptr}), Point({{M(5e307, mm)}, {}, nullptr}),
                         Point({{M(1e308, mm)}, {}, nullptr})},
                        10, 5));
       }},
  };
  for (const auto& c : cases) {
    auto req = c.request();
    auto a = testsupport::CallPath(c.path, req.get(), mode);
    EXPECT_EQ(a.envelope.errorType, dto::Errors::PvtSequenceGenerationFailed) << c.name << ": " << a.envelope.errorMessage;
    // Only the start is compared; the reason that follows it is left open.
    EXPECT_TRUE(a.envelope.errorMessage.starts_with("PVT sequence generation failed: ")) << a.envelope.errorMessage;
  }
  // A given velocity that is not finite (only BSON can carry one) is copied
  // into the result, and refused there.
  if (mode == 0) {
    // Both points have a velocity, so there is no gap to solve and the infinity is not caught by a
    // solver.
    auto v = VelocitiesRequest({Point({{M(0, mm)}, {M(INFINITY, mmps)}, M(0, sec)}),
                                Point({{M(10, mm)}, {M(0, mmps)}, M(1, sec)})});
    auto a = testsupport::CallPath("device/pvt_generate_velocities", &v, mode);
    EXPECT_EQ(a.envelope.errorType, dto::Errors::PvtSequenceGenerationFailed) << a.envelope.errorMessage;
  }
}

// Runs each boundary test once per mode. A further mode would also need its own way of building
// the body in the test that starts from raw JSON.
INSTANTIATE_TEST_SUITE_P(Modes, PvtGenerationBoundary, ::testing::Values(0, 1));

}  // namespace pvtgenpathstest
