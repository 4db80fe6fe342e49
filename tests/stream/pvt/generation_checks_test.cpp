// Checks of the generation requests against the real unit registry, in the
// order and with the texts the generation paths report, and the two
// cleaning steps (standing still between identical points, dropping
// repeated points).
#include <gtest/gtest.h>

#include "stream/pvt/generation_checks.h"
#include "units/units.h"

namespace pvtgenerationcheckstest {
using stream::optionalMeasurementSequence;
using stream::transposedData;
using stream::velocitiesAndTimesRequest;

// Runs the request validators and the two cleaning steps on small hand-built data and compares the
// resulting error text letter by letter, with "ok" standing for no error. Units hands one
// registry, built on first use, to the whole set of tests, so unit answers come from the real
// conversion tables. Col builds a column of values with an optional unit, and Msg flattens an
// error so that one comparison covers success and failure alike. Many cases start from a valid
// request and change one thing, so the expected text can be traced to that change.
const units::units& Units() {
  static const units::units u;
  return u;
}

// A unit of std::nullopt makes a column without a unit, which is a case of its own: the time check
// accepts it, the position check does not.
dto::AsciiMeasurementSequence Col(std::vector<double> values, std::optional<std::string> unit) {
  dto::AsciiMeasurementSequence c;
  c.values = std::move(values);
  c.unit = std::move(unit);
  return c;
}

// A null error means success, so the message is read only when there is an error to read it from.
std::string Msg(const errors::Err& err) { return err ? err->Message() : "ok"; }

// Each validator is called on its own here, so the texts do not depend on the order in which a
// full request is checked.
TEST(PvtGenerationChecks, UnitChecks) {
  const auto& u = Units();
  // Times may be absent, or present without a unit. Only a unit that is given and is not a time
  // unit is refused.
  EXPECT_EQ(Msg(stream::validateTimes(std::nullopt, u)), "ok");
  EXPECT_EQ(Msg(stream::validateTimes(Col({1}, std::nullopt), u)), "ok");
  EXPECT_EQ(Msg(stream::validateTimes(Col({1}, "Time:milliseconds"), u)), "ok");
  EXPECT_EQ(Msg(stream::validateTimes(Col({1}, "Length:millimetres"), u)),
            "Time sequence unit is not a valid unit of time. Unit: Length:millimetres.");
  // The first column is valid, so the failure shows that the check goes on to later columns and
  // reports the unit of the one that failed.
  EXPECT_EQ(Msg(stream::validatePositions({Col({1}, "Angle:degrees"), Col({1}, "Time:seconds")}, u)),
            "Position sequence unit is not a valid unit of angle or length. Unit: Time:seconds.");
  // Unlike times, positions must have a unit. A missing one is printed as empty text, which is why
  // the message ends in "Unit: .".
  EXPECT_EQ(Msg(stream::validatePositions({Col({1}, std::nullopt)}, u)),
            "Position sequence unit is not a valid unit of angle or length. Unit: .");
  // The target speed goes through the velocity check, with its text.
  EXPECT_EQ(Msg(stream::validateVelocity("Length:millimetres", u)),
            "Velocity unit is not a valid unit of velocity. Unit: Length:millimetres.");
  // Angular velocities pass the same check as linear ones; matching them to the position unit is a
  // separate check.
  EXPECT_EQ(Msg(stream::validateVelocity("Angular Velocity:radians per second", u)), "ok");
  EXPECT_EQ(Msg(stream::validateAcceleration("Velocity:millimetres per second", u)),
            "Acceleration unit is not a valid unit acceleration. Unit: Velocity:millimetres per second.");
  // Both units are valid by themselves. It is the pair, an angle with a linear velocity, that is
  // refused.
  EXPECT_EQ(Msg(stream::positionAndVelocityUnitsAreCompatible("Angle:radians", "Velocity:millimetres per second", u)),
            "Position unit \"Angle:radians\" and velocity unit \"Velocity:millimetres per second\" are not compatible.");
  auto unknown = stream::positionAndVelocityUnitsAreCompatible("Length:furlongs", "Velocity:millimetres per second", u);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Type(), dto::Errors::ConversionFailed);  // the registry's failure, unchanged
  // The derived velocity unit keeps the scale of the position unit: centimetres give centimetres
  // per second, not a fixed default.
  auto [unit, err] = stream::getComplimentaryUnit("Length:centimetres", u);
  ASSERT_FALSE(err);
  EXPECT_EQ(unit, "Velocity:centimetres per second");
  // Only column 0 gets a unit. Column 1 stays without one, so the failure comes from the second
  // column and shows an empty unit.
  std::vector<optionalMeasurementSequence> optional(2);
  optional[0].Unit = "Velocity:millimetres per second";
  EXPECT_EQ(Msg(stream::validateVelocities(optional, u)), "Velocity unit is not a valid unit of velocity. Unit: .");
}

TEST(PvtGenerationChecks, VelocityAndPositionData) {
  const auto& u = Units();
  transposedData d;
  // The valid base request: one axis, three points, three times. The cases below copy it so that
  // their changes do not add up.
  d.data.positions = {Col({0, 1, 2}, "Length:millimetres")};
  d.data.times = Col({0, 1, 1}, "Time:seconds");
  EXPECT_EQ(Msg(stream::validateGenerateVelocitiesData(d, u)), "ok");

  transposedData noPositions = d;
  noPositions.data.positions.clear();
  EXPECT_EQ(Msg(stream::validateGenerateVelocitiesData(noPositions, u)), "The request has no positions.");
  transposedData short_ = d;
  // One time against three positions is also a length mismatch, but the text expected is the one
  // about the minimum of two points.
  short_.data.times = Col({0}, std::nullopt);
  EXPECT_EQ(Msg(stream::validateGenerateVelocitiesData(short_, u)), "Input sequence must have at least 2 points.");

  transposedData partial = d;
  // One velocity column for the one axis. The gap in the middle counts as an entry, so three
  // entries match three times.
  partial.optionalVelocities = std::vector<optionalMeasurementSequence>(1);
  (*partial.optionalVelocities)[0].Values = {0.0, std::nullopt, 0.0};
  (*partial.optionalVelocities)[0].Unit = "Velocity:millimetres per second";
  EXPECT_EQ(Msg(stream::validateGenerateVelocitiesData(partial, u)), "ok");
  (*partial.optionalVelocities)[0].Values.pop_back();
  // Two entries are now left against three times. The number in the text is the column index,
  // counted from 0.
  EXPECT_EQ(Msg(stream::validateGenerateVelocitiesData(partial, u)),
            "Length of velocity sequence 0 is not equal to length of time sequence.");
  // The velocity column holds nothing but gaps, yet its unit is still compared with the position
  // unit, so the request fails.
  transposedData rotary = d;
  rotary.data.positions[0].unit = "Angle:radians";
  rotary.optionalVelocities = std::vector<optionalMeasurementSequence>(1);
  (*rotary.optionalVelocities)[0].Values.assign(3, std::nullopt);
  (*rotary.optionalVelocities)[0].Unit = "Velocity:millimetres per second";
  EXPECT_EQ(Msg(stream::validateGenerateVelocitiesData(rotary, u)),
            "Position unit \"Angle:radians\" and velocity unit \"Velocity:millimetres per second\" are not compatible.");

  transposedData positions;
  positions.data.velocities = {Col({0, 1}, "Velocity:millimetres per second")};
  positions.data.times = Col({0, 1}, std::nullopt);
  EXPECT_EQ(Msg(stream::validateGeneratePositionsData(positions, u)), "ok");
  // Column 0 has two entries and still matches the two times. The new column has one, so the text
  // names index 1.
  positions.data.velocities.push_back(Col({0}, "Velocity:millimetres per second"));
  EXPECT_EQ(Msg(stream::validateGeneratePositionsData(positions, u)),
            "Length of velocity sequence 1 is not equal to length of time sequence.");
  // With a single time, column 0 no longer matches either, but the minimum number of points is
  // reported ahead of the mismatch.
  positions.data.times = Col({0}, std::nullopt);
  EXPECT_EQ(Msg(stream::validateGeneratePositionsData(positions, u)), "Input sequence must have at least 2 points.");
}

TEST(PvtGenerationChecks, StandStillBetweenIdenticalPoints) {
  const auto& u = Units();
  transposedData d;
  // Read across the axes the points are (0,1), (5,2), (5,2), (9,3). Points 1 and 2 agree in both
  // axes, so both axes must stand still there.
  d.data.positions = {Col({0, 5, 5, 9}, "Length:millimetres"), Col({1, 2, 2, 3}, "Length:centimetres")};
  d.data.times = Col({0, 1, 1, 1}, "Time:seconds");
  auto [clean, err] = stream::sanitizeGenerateVelocitiesData(d, u);
  ASSERT_FALSE(err) << err->Message();
  // The cleaned data is a separate result. The cases below rely on this, since they copy d again
  // after the call.
  EXPECT_FALSE(d.optionalVelocities);  // input untouched
  ASSERT_TRUE(clean.optionalVelocities);
  ASSERT_EQ(clean.optionalVelocities->size(), 2u);
  const auto& v0 = (*clean.optionalVelocities)[0];
  // Each new column takes its unit from the position column of the same axis, so the two columns
  // differ.
  EXPECT_EQ(v0.Unit, "Velocity:millimetres per second");
  EXPECT_EQ((*clean.optionalVelocities)[1].Unit, "Velocity:centimetres per second");
  ASSERT_EQ(v0.Values.size(), 4u);
  EXPECT_EQ(v0.Values[0], 0.0);  // first and last filled in
  EXPECT_EQ(v0.Values[1], 0.0);
  EXPECT_EQ(v0.Values[2], 0.0);
  EXPECT_EQ(v0.Values[3], 0.0);

  // A given velocity at one of the two points leaves that axis as it is.
  transposedData given = d;
  given.optionalVelocities = std::vector<optionalMeasurementSequence>(2);
  for (auto& c : *given.optionalVelocities) {
    // Point 1 has a velocity of 3 and its identical neighbour, point 2, has none. The step must
    // neither overwrite the 3 nor put a 0 at point 2, while the empty first and last entries still
    // become 0.
    c.Values = {std::nullopt, 3.0, std::nullopt, std::nullopt};
    c.Unit = "Velocity:millimetres per second";
  }
  auto [clean2, err2] = stream::sanitizeGenerateVelocitiesData(given, u);
  ASSERT_FALSE(err2);
  const auto& g = (*clean2.optionalVelocities)[0].Values;
  EXPECT_EQ(g[0], 0.0);
  EXPECT_EQ(g[1], 3.0);
  EXPECT_FALSE(g[2].has_value());
  EXPECT_EQ(g[3], 0.0);

  // Points that differ in one axis only are not identical; no columns made.
  transposedData distinct = d;
  // Points 1 and 2 are now (5,2) and (5,4). Without an identical pair not even the first and last
  // velocities are filled in, and the optional columns stay absent.
  distinct.data.positions[1].values = {1, 2, 4, 3};
  auto [clean3, err3] = stream::sanitizeGenerateVelocitiesData(distinct, u);
  ASSERT_FALSE(err3);
  EXPECT_FALSE(clean3.optionalVelocities);

  // A unit the registry cannot pair fails with its own error.
  transposedData odd = d;
  // The identical pair is still there, so a velocity column is needed, and no unit can be derived
  // for it from this position unit.
  odd.data.positions[0].unit = "Length:furlongs";
  auto [none, err4] = stream::sanitizeGenerateVelocitiesData(odd, u);
  ASSERT_TRUE(err4);
  EXPECT_EQ(err4->Type(), dto::Errors::ConversionFailed);
}

TEST(PvtGenerationChecks, VelocitiesAndTimesRequests) {
  const auto& u = Units();
  // Builds a request that is valid apart from what the caller passes in. The flags in Relative are
  // sized from the first axis, and the test for empty positions keeps that from indexing a column
  // that does not exist.
  auto request = [](std::vector<dto::AsciiMeasurementSequence> positions, std::string speed, std::string accel) {
    velocitiesAndTimesRequest r;
    r.Positions = std::move(positions);
    r.TargetSpeed.value = 1;
    r.TargetSpeed.unit = std::move(speed);
    r.TargetAcceleration.value = 1;
    r.TargetAcceleration.unit = std::move(accel);
    r.Relative.assign(r.Positions.empty() ? 0 : r.Positions[0].values.size(), false);
    return r;
  };
  const std::string mm = "Length:millimetres", mms = "Velocity:millimetres per second",
                    mms2 = "Acceleration:millimetres per second squared", rad = "Angle:radians",
                    rads = "Angular Velocity:radians per second",
                    degs2 = "Angular Acceleration:degrees per second squared";
  // The text is the full expected message, or "ok" for a request that must be accepted.
  struct Case {
    velocitiesAndTimesRequest r;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({request({}, mms, mms2), "Request must contain positions."});
  cases.push_back({request({Col({1}, mm)}, mms, mms2), "Position sequence must have at least two points."});
  auto resample0 = request({Col({1, 2}, mm)}, mms, mms2);
  // 0 is refused and 1, just below, is accepted, which pins the lower bound. Requests that leave
  // the number unset pass as well.
  resample0.ResampleNumber = 0;
  cases.push_back({resample0, "Resample number must be greater than 0."});
  auto resample1 = request({Col({1, 2}, mm)}, mms, mms2);
  resample1.ResampleNumber = 1;
  cases.push_back({resample1, "ok"});
  // Copied from the accepted request with a resample number, so the one relative flag is all that
  // makes it fail.
  auto relative = resample1;
  relative.Relative[1] = true;
  cases.push_back({relative, "Resampling a sequence which contains relative positions is not allowed."});
  // A single axis may be rotary. Radians and degrees may be mixed, because the dimension has to
  // agree and not the scale.
  cases.push_back({request({Col({1, 2}, rad)}, rads, degs2), "ok"});
  cases.push_back({request({Col({1, 2}, rad)}, mms, degs2),
                   "Positions, target speed and target acceleration units are inconsistent."});
  // A length given as speed would also be inconsistent with the rest, but the invalid velocity
  // unit is what gets reported.
  cases.push_back({request({Col({1, 2}, mm)}, mm, mms2),
                   "Velocity unit is not a valid unit of velocity. Unit: Length:millimetres."});
  cases.push_back({request({Col({1, 2}, mm)}, mms, mms),
                   "Acceleration unit is not a valid unit acceleration. Unit: Velocity:millimetres per second."});
  cases.push_back({request({Col({1, 2}, mm), Col({1, 2}, "Length:centimetres")}, mms, mms2), "ok"});
  cases.push_back({request({Col({1, 2}, mm), Col({1}, mm)}, mms, mms2), "Position sequence lengths are inconsistent."});
  // These units agree with each other and would pass for one axis. With two axes the positions
  // have to be lengths.
  cases.push_back({request({Col({1, 2}, "Angle:degrees"), Col({1, 2}, "Angle:degrees")}, rads, degs2),
                   "Position sequence unit is not a valid unit of length. Unit: Angle:degrees. Unable to generate "
                   "non-linear multi-axis paths."});
  cases.push_back({request({Col({1, 2}, mm), Col({1, 2}, mm)}, rads, mms2),
                   "Target velocity unit is not a valid unit of velocity. Unit: Angular Velocity:radians per second. "
                   "Unable to generate non-linear multi-axis paths."});
  cases.push_back({request({Col({1, 2}, mm), Col({1, 2}, mm)}, mms, degs2),
                   "Target acceleration unit is not a valid unit of acceleration. Unit: Angular Acceleration:degrees "
                   "per second squared. Unable to generate non-linear multi-axis paths."});
  // Whichever check refuses the request, the error type must be the same; only the text tells the
  // causes apart.
  for (const auto& c : cases) {
    errors::Err err = stream::validateGenerateVelocitiesAndTimesRequest(c.r, u);
    EXPECT_EQ(Msg(err), c.text);
    if (err) {
      EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument) << c.text;
    }
  }

  // With the change below the points are (1,0), (1,0), (1,4), (2,3), (2,3). Dropping each point
  // equal to the one before it leaves (1,0), (1,4), (2,3), so the repeated 1 in the first axis
  // must survive.
  auto repeated = request({Col({1, 1, 1, 2, 2}, mm), Col({0, 0, 0, 3, 3}, mm)}, mms, mms2);
  repeated.Positions[1].values[2] = 4;  // point 2 differs from point 1 in the second axis
  auto [clean, err] = stream::sanitizeGenerateVelocitiesAndTimesRequest(repeated);
  ASSERT_FALSE(err);
  EXPECT_EQ(clean.Positions[0].values, (std::vector<double>{1, 1, 2}));
  EXPECT_EQ(clean.Positions[1].values, (std::vector<double>{0, 4, 3}));
  EXPECT_EQ(clean.Relative.size(), 5u);  // flags keep their length
  // A run of any length shrinks to its first point, even if that leaves one point. The minimum of
  // two is a matter for the validation.
  auto three = request({Col({7, 7, 7}, mm)}, mms, mms2);
  EXPECT_EQ(stream::sanitizeGenerateVelocitiesAndTimesRequest(three).first.Positions[0].values,
            (std::vector<double>{7}));
}

}  // namespace pvtgenerationcheckstest
