/*
 * Decides whether the columns of a generation request can go to the maths, and rewrites accepted
 * ones where points repeat or velocities are missing. A caller runs the validate function of its
 * generation first and the matching sanitize function second, since the cleaning takes units and
 * columns as already checked. Unit checks either compare the dimension name the registry gives or
 * ask the registry about compatibility with a reference unit. Both styles report through an Err
 * that is null on success. The only shared state is a read-only table linking dimensions one
 * derivative apart.
 */
#include "stream/pvt/generation_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/format.h"

namespace stream {
namespace {

// Starts with a space because the multi-axis messages append it straight after the full stop that
// follows the unit.
constexpr const char* kNonLinear = " Unable to generate non-linear multi-axis paths.";

// The messages print indices with %d, which takes an int, not a size_t.
int GenInt(size_t n) { return static_cast<int>(n); }

// A missing unit and an empty one become the same thing here, so the checks and messages need only
// one case.
std::string UnitName(const std::optional<std::string>& unit) { return unit.value_or(""); }

// The dimension of a unit, or the empty name when the registry has none.
std::string DimensionOrEmpty(const std::string& unit, const ioc::Units& units) {
  auto [dimension, err] = units.GetDimensionName(unit);
  return err ? std::string() : dimension;
}

// A unit the registry cannot resolve counts as a mismatch. The registry's error is dropped, and
// callers report their own InvalidArgument naming the unit.
bool DimensionIs(const std::string& unit, const ioc::Units& units, const char* a, const char* b) {
  auto [dimension, err] = units.GetDimensionName(unit);
  return !err && (dimension == a || dimension == b);
}

// Takes the shortest column, so a row index below the result is valid in every column: lengths 5
// and 3 give 3. No columns give 0, which also keeps the row loops of the cleaning steps from
// starting.
size_t PointCount(const std::vector<dto::AsciiMeasurementSequence>& columns) {
  if (columns.empty()) return 0;
  size_t n = columns[0].values.size();
  for (const auto& c : columns) n = std::min(n, c.values.size());
  return n;
}

// Whether rows a and b hold equal values in every column (a value missing
// from a column, like a NaN, equals nothing).
bool SamePoint(const std::vector<dto::AsciiMeasurementSequence>& columns, size_t a, size_t b) {
  for (const auto& c : columns) {
    // Written as a negated == so that NaN counts as different; a row holding one is never treated
    // as a repeat. The comparison is exact, with no tolerance.
    if (a >= c.values.size() || b >= c.values.size() || !(c.values[a] == c.values[b])) return false;
  }
  return true;
}

}  // namespace

const std::map<std::string, std::string>& complementaryDimensions() {
  // The table is built once, on first use. Because it is never destroyed, the returned reference
  // stays valid even while other static objects are being torn down at exit.
  static const std::map<std::string, std::string>& table = *new const std::map<std::string, std::string>{
      {"Length", "Velocity"},
      {"Angle", "Angular Velocity"},
      {"Velocity", "Length"},
      {"Angular Velocity", "Angle"},
      {"Acceleration", "Velocity"},
      {"Angular Acceleration", "Angular Velocity"},
  };  // never freed
  return table;
}

// Looking up twice steps down two derivatives from an acceleration: "Acceleration" gives
// "Velocity", which gives "Length". From "Length" two steps lead back to "Length", so the table
// cannot be used to climb to acceleration.
std::string complementaryDimension(const std::string& dimension) {
  const auto& table = complementaryDimensions();
  auto it = table.find(dimension);
  return it == table.end() ? std::string() : it->second;
}

std::pair<std::string, errors::Err> getComplimentaryUnit(const std::string& unit, const ioc::Units& units) {
  auto [dimension, err] = units.GetDimensionName(unit);
  if (err) return {{}, err};
  // The original unit goes along with the new dimension so the registry can match its scale. A
  // dimension without an entry is passed as the empty name, leaving the outcome to the registry.
  return units.GetScaledUnitForDimension(complementaryDimension(dimension), unit);
}

errors::Err validateTimes(const std::optional<dto::AsciiMeasurementSequence>& times, const ioc::Units& units) {
  if (!times) return nullptr;
  const std::string unit = UnitName(times->unit);
  if (unit.empty()) return nullptr;
  // A non-null result means the units do not match, so the condition reads as "not compatible".
  // The same holds for the multi-axis checks below.
  if (units.AreUnitsCompatible(unit, "Time:seconds"))
    return errors::ErrInvalidArgument(
        utils::Sprintf("Time sequence unit is not a valid unit of time. Unit: %s.", unit.c_str()));
  return nullptr;
}

errors::Err validatePositions(const std::vector<dto::AsciiMeasurementSequence>& positions, const ioc::Units& units) {
  for (const auto& column : positions) {
    const std::string unit = UnitName(column.unit);
    if (!DimensionIs(unit, units, "Length", "Angle"))
      return errors::ErrInvalidArgument(
          utils::Sprintf("Position sequence unit is not a valid unit of angle or length. Unit: %s.", unit.c_str()));
  }
  return nullptr;
}

errors::Err validateVelocity(const std::string& unit, const ioc::Units& units) {
  if (!DimensionIs(unit, units, "Velocity", "Angular Velocity"))
    return errors::ErrInvalidArgument(
        utils::Sprintf("Velocity unit is not a valid unit of velocity. Unit: %s.", unit.c_str()));
  return nullptr;
}

errors::Err validateAcceleration(const std::string& unit, const ioc::Units& units) {
  if (!DimensionIs(unit, units, "Acceleration", "Angular Acceleration"))
    return errors::ErrInvalidArgument(
        utils::Sprintf("Acceleration unit is not a valid unit acceleration. Unit: %s.", unit.c_str()));
  return nullptr;
}

errors::Err positionAndVelocityUnitsAreCompatible(const std::string& positionUnit, const std::string& velocityUnit,
                                                  const ioc::Units& units) {
  auto [position, err] = units.GetDimensionName(positionUnit);
  if (err) return err;
  auto [velocity, err2] = units.GetDimensionName(velocityUnit);
  if (err2) return err2;
  // The order matters: a velocity unit passed as the position unit is refused, although the
  // complementary table links the two both ways.
  if ((position == "Length" && velocity == "Velocity") || (position == "Angle" && velocity == "Angular Velocity"))
    return nullptr;
  return errors::ErrInvalidArgument(utils::Sprintf("Position unit \"%s\" and velocity unit \"%s\" are not compatible.",
                                                   positionUnit.c_str(), velocityUnit.c_str()));
}

std::vector<double> getVectorAtIdx(const std::vector<dto::AsciiMeasurementSequence>& columns, size_t index) {
  std::vector<double> out;
  out.reserve(columns.size());
  // A short column yields NaN instead of being skipped, so entry i of the result still belongs to
  // column i.
  for (const auto& c : columns)
    out.push_back(index < c.values.size() ? c.values[index] : std::numeric_limits<double>::quiet_NaN());
  return out;
}

errors::Err validateGenerateVelocitiesData(const transposedData& data, const ioc::Units& units) {
  const pvtSequenceData& d = data.data;
  if (auto err = validateTimes(d.times, units)) return err;
  if (auto err = validatePositions(d.positions, units)) return err;
  if (d.positions.empty()) return errors::ErrInvalidArgument("The request has no positions.");
  // A missing time column passes validateTimes but counts as 0 points here, so it is refused with
  // the same message as a sequence that is too short.
  const size_t times = d.times ? d.times->values.size() : 0;
  if (times < 2) return errors::ErrInvalidArgument("Input sequence must have at least 2 points.");
  // Velocities are optional for this generation; without any, the remaining checks have nothing to
  // compare.
  if (!data.optionalVelocities) return nullptr;
  const auto& velocities = *data.optionalVelocities;
  if (auto err = validateVelocities(velocities, units)) return err;
  for (size_t k = 0; k < velocities.size(); k++) {
    if (velocities[k].Values.size() != times)
      return errors::ErrInvalidArgument(
          utils::Sprintf("Length of velocity sequence %d is not equal to length of time sequence.", GenInt(k)));
    // A velocity column without a position column has no unit to fit.
    const std::string positionUnit = k < d.positions.size() ? UnitName(d.positions[k].unit) : std::string();
    if (auto err = positionAndVelocityUnitsAreCompatible(positionUnit, velocities[k].Unit, units)) return err;
  }
  return nullptr;
}

std::pair<transposedData, errors::Err> sanitizeGenerateVelocitiesData(transposedData data, const ioc::Units& units) {
  const auto& positions = data.data.positions;
  const size_t n = PointCount(positions);
  // Starts at 1 because each row is compared with the one before it. A row repeats only if every
  // axis repeats, so (0, 0) followed by (1, 0) is a move.
  for (size_t k = 1; k < n; k++) {
    if (!SamePoint(positions, k - 1, k)) continue;
    if (!data.optionalVelocities) {
      // Columns are created only once a repeat is found. Without repeats or given velocities they
      // stay absent, and generateVelocities then solves the whole sequence in one go with 0 at
      // both ends.
      std::vector<optionalMeasurementSequence> created(positions.size());
      for (size_t axis = 0; axis < positions.size(); axis++) {
        auto [unit, err] = getComplimentaryUnit(UnitName(positions[axis].unit), units);
        if (err) return {{}, err};
        created[axis].Unit = unit;
        created[axis].Values.assign(n, std::nullopt);
      }
      data.optionalVelocities = std::move(created);
    }
    for (auto& column : *data.optionalVelocities) {
      if (k >= column.Values.size()) continue;
      // A velocity given at either point is respected and the pair is left as it is. For positions
      // 0, 3, 5, 5, 9 without velocities, indices 2 and 3 become 0 here and both ends become 0
      // below, so only index 1 is left to be solved, between indices 0 and 2.
      if (!column.Values[k - 1] && !column.Values[k]) {
        column.Values[k - 1] = 0.0;
        column.Values[k] = 0.0;
      }
    }
  }
  // generateVelocities fills gaps only up to the next given velocity, so the last entry must be
  // present or the points after the last given one would never be solved. Given end velocities are
  // kept.
  if (data.optionalVelocities)
    for (auto& column : *data.optionalVelocities) {
      if (column.Values.empty()) continue;
      if (!column.Values.front()) column.Values.front() = 0.0;
      if (!column.Values.back()) column.Values.back() = 0.0;
    }
  return {std::move(data), nullptr};
}

errors::Err validateGeneratePositionsData(const transposedData& data, const ioc::Units& units) {
  const pvtSequenceData& d = data.data;
  if (auto err = validateTimes(d.times, units)) return err;
  // An empty velocity list passes this and the length loop below; generatePositions refuses it
  // before calling.
  if (auto err = validateVelocities(d.velocities, units)) return err;
  const size_t times = d.times ? d.times->values.size() : 0;
  if (times < 2) return errors::ErrInvalidArgument("Input sequence must have at least 2 points.");
  for (size_t k = 0; k < d.velocities.size(); k++)
    if (d.velocities[k].values.size() != times)
      return errors::ErrInvalidArgument(
          utils::Sprintf("Length of velocity sequence %d is not equal to length of time sequence.", GenInt(k)));
  return nullptr;
}

errors::Err validateGenerateVelocitiesAndTimesRequest(const velocitiesAndTimesRequest& request,
                                                      const ioc::Units& units) {
  if (request.Positions.empty()) return errors::ErrInvalidArgument("Request must contain positions.");
  // Only the first column is measured here. The multi-axis check compares the other columns with
  // it, which extends the minimum of two points to all of them.
  if (request.Positions[0].values.size() < 2)
    return errors::ErrInvalidArgument("Position sequence must have at least two points.");
  if (request.ResampleNumber) {
    if (*request.ResampleNumber <= 0) return errors::ErrInvalidArgument("Resample number must be greater than 0.");
    if (std::find(request.Relative.begin(), request.Relative.end(), true) != request.Relative.end())
      return errors::ErrInvalidArgument("Resampling a sequence which contains relative positions is not allowed.");
  }
  // The split decides which units are allowed: a single axis may be linear or rotary, while
  // several axes must all be linear.
  if (request.Positions.size() > 1) return validateGenerateVelocitiesAndTimesRequestMultiAxis(request, units);
  return validateGenerateVelocitiesAndTimesRequestSingleAxis(request, units);
}

errors::Err validateGenerateVelocitiesAndTimesRequestSingleAxis(const velocitiesAndTimesRequest& request,
                                                                const ioc::Units& units) {
  if (auto err = validatePositions(request.Positions, units)) return err;
  const std::string speedUnit = UnitName(request.TargetSpeed.unit);
  const std::string accelerationUnit = UnitName(request.TargetAcceleration.unit);
  if (auto err = validateVelocity(speedUnit, units)) return err;
  if (auto err = validateAcceleration(accelerationUnit, units)) return err;
  const std::string p = request.Positions.empty() ? std::string()
                                                  : DimensionOrEmpty(UnitName(request.Positions[0].unit), units);
  const std::string v = DimensionOrEmpty(speedUnit, units);
  const std::string a = DimensionOrEmpty(accelerationUnit, units);
  // Checks the chain downwards from acceleration. Angular acceleration needs angular velocity,
  // which in turn needs an angle; a linear speed with an angular acceleration fails the first
  // comparison, and a length with both angular fails the second.
  if (complementaryDimension(a) != v || complementaryDimension(v) != p)
    return errors::ErrInvalidArgument("Positions, target speed and target acceleration units are inconsistent.");
  return nullptr;
}

errors::Err validateGenerateVelocitiesAndTimesRequestMultiAxis(const velocitiesAndTimesRequest& request,
                                                               const ioc::Units& units) {
  for (const auto& column : request.Positions)
    if (column.values.size() != request.Positions[0].values.size())
      return errors::ErrInvalidArgument("Position sequence lengths are inconsistent.");
  // The centimetre units here and below only stand for their dimension. Values already in the
  // working unit, millimetres, are what generateVelocitiesAndTimes passes in.
  for (const auto& column : request.Positions) {
    const std::string unit = UnitName(column.unit);
    if (units.AreUnitsCompatible(unit, "Length:centimetres"))
      return errors::ErrInvalidArgument(utils::Sprintf("Position sequence unit is not a valid unit of length. Unit: %s.%s",
                                                       unit.c_str(), kNonLinear));
  }
  const std::string speedUnit = UnitName(request.TargetSpeed.unit);
  if (units.AreUnitsCompatible(speedUnit, "Velocity:centimetres per second"))
    return errors::ErrInvalidArgument(utils::Sprintf("Target velocity unit is not a valid unit of velocity. Unit: %s.%s",
                                                     speedUnit.c_str(), kNonLinear));
  const std::string accelerationUnit = UnitName(request.TargetAcceleration.unit);
  if (units.AreUnitsCompatible(accelerationUnit, "Acceleration:centimetres per second squared"))
    return errors::ErrInvalidArgument(
        utils::Sprintf("Target acceleration unit is not a valid unit of acceleration. Unit: %s.%s",
                       accelerationUnit.c_str(), kNonLinear));
  return nullptr;
}

std::pair<velocitiesAndTimesRequest, errors::Err> sanitizeGenerateVelocitiesAndTimesRequest(
    velocitiesAndTimesRequest request) {
  const size_t n = PointCount(request.Positions);
  // Repeats are collected before any column changes, because the comparison needs whole rows. Each
  // row is compared with its original neighbour, so 5, 5, 5 records 1 and 2 and the first of a run
  // survives.
  std::vector<size_t> repeated;
  for (size_t k = 1; k < n; k++)
    if (SamePoint(request.Positions, k - 1, k)) repeated.push_back(k);
  if (repeated.empty()) return {std::move(request), nullptr};
  // One pass per column keeps the values whose index is not a repeat, so
  // that many repeats cost no more than a few.
  for (auto& column : request.Positions) {
    std::vector<double>& values = column.values;
    size_t kept = 0, next = 0;
    for (size_t i = 0; i < values.size(); i++) {
      // The recorded indices ascend, so one cursor is enough. With values 1, 2, 2, 3 and index 2
      // recorded, 1 and 2 stay, the second 2 is skipped, 3 moves to index 2 and the column shrinks
      // to three. Writing in place works because kept never passes i.
      if (next < repeated.size() && repeated[next] == i) {
        next++;
        continue;
      }
      values[kept++] = values[i];
    }
    values.resize(kept);
  }
  return {std::move(request), nullptr};
}

}  // namespace stream
