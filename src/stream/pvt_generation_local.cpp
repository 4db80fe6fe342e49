/*
 * Converts PVT points between rows and columns, and checks and prepares the columns for generating
 * missing values. transposePoints builds the columns, and normalizePositions turns relative
 * positions into absolute ones. The validate functions test units and lengths, and the sanitize
 * functions treat points where no axis moves; the latter index or compare columns on the strength
 * of those length checks. untransposePoints makes items of complete columns, and
 * combinePointsAndActions puts the actions back in their places. Inputs taken by const reference
 * are not changed: results are new copies.
 */
#include "stream/pvt_generation_local.h"

#include "stream/pvt_generation.h"

namespace stream::local {

namespace {

std::string LocalUnitName(const dto::Measurement& m) { return m.unit.value_or(""); }

errors::Err LocalInvalid(const std::string& text) { return errors::ErrInvalidArgument(text); }

}  // namespace

// ---- transforms ----------------------------------------------------------------------------

std::pair<transposedData, errors::Err> transposePoints(const std::vector<dto::AsciiPvtPartialPoint>& points,
                                                       bool partialVelocities) {
  // Refused here because the first point is read below to find the number of series.
  if (points.empty()) return {{}, LocalInvalid("No point data found in the input.")};
  const size_t n = points.size();
  // The first point sets the number of columns. The larger of its two lists is taken, so that a
  // point with velocities alone, or positions alone, still gives the right count.
  const size_t series = std::max(points[0].positions.size(), points[0].velocities.size());
  transposedData out;

  // Positions are all or nothing. If no point has one, the columns stay empty, which is how a
  // request to generate positions looks; if one is present, a single gap anywhere is an error.
  bool anyPosition = false;
  for (const auto& p : points)
    for (const auto& e : p.positions) anyPosition = anyPosition || static_cast<bool>(e);
  if (anyPosition) {
    out.data.positions.resize(series);
    for (size_t s = 0; s < series; s++) {
      auto& column = out.data.positions[s];
      std::string unit;
      for (const auto& p : points) {
        if (s >= p.positions.size() || !p.positions[s])
          return {{}, LocalInvalid("Partially defined position sequences are not allowed.")};
        column.values.push_back(p.positions[s]->value);
        // The first unit that is not empty names the column. Values are copied without conversion,
        // so the points of a series must already share their unit.
        if (unit.empty()) unit = LocalUnitName(*p.positions[s]);
      }
      column.unit = unit;
    }
  }

  // Three outcomes follow: no velocity leaves both forms empty, a full set goes to the plain
  // columns, and gaps go to the optional ones. partialVelocities forces the optional form even for
  // a full set. For one series with velocities 5 and none, the optional column is 5, nullopt.
  bool anyVelocity = false, allVelocities = true;
  for (const auto& p : points)
    for (size_t s = 0; s < series; s++) {
      const bool present = s < p.velocities.size() && p.velocities[s];
      anyVelocity = anyVelocity || present;
      allVelocities = allVelocities && present;
    }
  // allVelocities starts out true and would stay so with no series at all, hence the test of
  // anyVelocity as well. Once both hold, each velocity is known to be present and the loop below
  // can read it without a test.
  if (anyVelocity && allVelocities && !partialVelocities) {
    out.data.velocities.resize(series);
    for (size_t s = 0; s < series; s++) {
      std::string unit;
      for (const auto& p : points) {
        out.data.velocities[s].values.push_back(p.velocities[s]->value);
        if (unit.empty()) unit = LocalUnitName(*p.velocities[s]);
      }
      out.data.velocities[s].unit = unit;
    }
  } else if (anyVelocity) {
    out.optionalVelocities.resize(series);
    for (size_t s = 0; s < series; s++) {
      auto& column = out.optionalVelocities[s];
      for (const auto& p : points) {
        if (s < p.velocities.size() && p.velocities[s]) {
          column.values.push_back(p.velocities[s]->value);
          if (column.unit.empty()) column.unit = LocalUnitName(*p.velocities[s]);
        } else {
          // The gap keeps its place, so that row i is still point i.
          column.values.push_back(std::nullopt);
        }
      }
    }
  }

  // The value n means that no point has a time, and then the times stay absent. One time is enough
  // to require them all: with times on the second and third point of three, the loop below fails
  // at the first.
  size_t firstTime = n;
  for (size_t i = 0; i < n && firstTime == n; i++)
    if (points[i].time) firstTime = i;
  if (firstTime < n) {
    dto::AsciiMeasurementSequence times;
    times.unit = LocalUnitName(*points[firstTime].time);
    for (const auto& p : points) {
      if (!p.time) return {{}, LocalInvalid("Incomplete specification of point times is not supported.")};
      times.values.push_back(p.time->value);
    }
    out.data.times = std::move(times);
  }

  // One flag per point whatever else is missing; an unset flag counts as absolute.
  for (const auto& p : points) out.data.relative.push_back(p.relative.value_or(false));
  return {std::move(out), nullptr};
}

// Adds up relative positions column by column. Values 10, 5, 20, 3 with the second and fourth
// relative become 10, 15, 20, 23. The flags are copied as they were, so a result passed in again
// would have its offsets added twice.
std::pair<transposedData, errors::Err> normalizePositions(const transposedData& in) {
  if (in.data.positions.empty()) return {in, nullptr};
  transposedData out = in;
  const size_t n = in.data.positions[0].values.size();
  // The flags belong to points, not to columns, so this holds for all series at once.
  const bool startsRelative = !in.data.relative.empty() && in.data.relative[0];
  for (size_t k = 0; k < out.data.positions.size(); k++) {
    auto& values = out.data.positions[k].values;
    if (values.size() != n)
      return {{}, LocalInvalid("Sequence data must have equal lengths for times, all positions and all velocities.")};
    if (n == 0) continue;
    // A relative start has no known origin, so it becomes the origin: relative 4, 5, 6 gives 0, 5,
    // 11. The first offset is dropped.
    if (startsRelative) values[0] = 0;
    // Must run forward, because values[i - 1] has to be absolute already when the offset of point
    // i is added to it.
    for (size_t i = 1; i < n; i++) {
      const bool relative = i < in.data.relative.size() && in.data.relative[i];
      if (relative)
        values[i] = values[i - 1] + in.data.positions[k].values[i];
      else if (startsRelative)
        return {{}, LocalInvalid("Cannot have absolute position in sequence which starts with relative position")};
    }
  }
  return {std::move(out), nullptr};
}

// Reverse of transposePoints for complete data: the length of the time column decides how many
// points are made, and the velocities must be in the plain columns, since gaps cannot be expressed
// here.
std::pair<std::vector<dto::AsciiPvtSequenceItem>, errors::Err> untransposePoints(const pvtSequenceData& data) {
  if (!data.times) return {{}, LocalInvalid("No time column provided. This function expects complete sequence data.")};
  if (data.positions.size() != data.velocities.size())
    return {{}, LocalInvalid("Sequence data must have equal numbers of position and velocity columns.")};
  const size_t n = data.times->values.size();
  // Must pass for both sets before any item is built, as the measurement helper indexes columns
  // without a bounds test. Column numbers in the text count from 1.
  auto checkLengths = [n](const std::vector<dto::AsciiMeasurementSequence>& columns,
                          const char* what) -> errors::Err {
    for (size_t j = 0; j < columns.size(); j++)
      if (columns[j].values.size() != n)
        return LocalInvalid(
            std::string("Sequence data must have equal lengths for times, all positions and all velocities. ") +
            what + " column " + std::to_string(j + 1) + " has length " + std::to_string(columns[j].values.size()) +
            " but expected length is " + std::to_string(n) + ".");
    return nullptr;
  };
  if (auto err = checkLengths(data.positions, "Position")) return {{}, err};
  if (auto err = checkLengths(data.velocities, "Velocity")) return {{}, err};
  std::vector<dto::AsciiPvtSequenceItem> items;
  items.reserve(n);
  // Makes a separate measurement for each value, with a copy of the column's unit, so items do not
  // refer to the columns.
  auto measurement = [](const dto::AsciiMeasurementSequence& column, size_t i) {
    auto m = dto::make_value<dto::Measurement>();
    m->value = column.values[i];
    m->unit = column.unit;
    return m;
  };
  for (size_t i = 0; i < n; i++) {
    auto point = dto::make_value<dto::AsciiPvtPoint>();
    for (const auto& c : data.positions) point->positions.push_back(measurement(c, i));
    for (const auto& c : data.velocities) point->velocities.push_back(measurement(c, i));
    point->time = measurement(*data.times, i);
    // Points beyond the end of the flags count as absolute.
    point->relative = i < data.relative.size() && data.relative[i];
    dto::AsciiPvtSequenceItem item;
    item.SetPvtPoint(std::move(point));
    items.push_back(std::move(item));
  }
  return {std::move(items), nullptr};
}

namespace {

// Passes the action's value on under the same tag. A point tag ends in the error, as points travel
// in columns and must not be among the actions.
std::pair<dto::AsciiPvtSequenceItem, errors::Err> LocalActionToItem(const dto::AsciiPvtPartialSequenceItem& a) {
  dto::AsciiPvtSequenceItem item;
  const std::string& tag = a.variantValueType;
  if (tag == "PvtCallAction")
    item.SetPvtCallAction(a.pvtCallActionValue);
  else if (tag == "PvtSetDigitalOutputAction")
    item.SetPvtSetDigitalOutputAction(a.pvtSetDigitalOutputActionValue);
  else if (tag == "PvtSetAllDigitalOutputsAction")
    item.SetPvtSetAllDigitalOutputsAction(a.pvtSetAllDigitalOutputsActionValue);
  else if (tag == "PvtSetAnalogOutputAction")
    item.SetPvtSetAnalogOutputAction(a.pvtSetAnalogOutputActionValue);
  else if (tag == "PvtSetAllAnalogOutputsAction")
    item.SetPvtSetAllAnalogOutputsAction(a.pvtSetAllAnalogOutputsActionValue);
  else if (tag == "PvtCancelOutputScheduleAction")
    item.SetPvtCancelOutputScheduleAction(a.pvtCancelOutputScheduleActionValue);
  else if (tag == "PvtCancelAllOutputsScheduleAction")
    item.SetPvtCancelAllOutputsScheduleAction(a.pvtCancelAllOutputsScheduleActionValue);
  else
    return {{}, LocalInvalid("Unknown partial sequence item variant type: " + tag)};
  return {std::move(item), nullptr};
}

}  // namespace

// Merges two ordered lists by place in the result. Points P, Q, R with actions A at 1 and B at 3
// give P, A, Q, B, R. Just the next action is compared with k, so actions must be sorted by
// strictly rising index, and each index must be below the combined count; an action out of order
// would not be reached.
std::pair<std::vector<dto::AsciiPvtSequenceItem>, errors::Err> combinePointsAndActions(
    std::vector<dto::AsciiPvtSequenceItem> points, const std::vector<indexedAction>& actions) {
  // Without actions the points are already the result and are moved through untouched.
  if (actions.empty()) return {std::move(points), nullptr};
  std::vector<dto::AsciiPvtSequenceItem> out;
  const size_t total = points.size() + actions.size();
  out.reserve(total);
  size_t nextPoint = 0, nextAction = 0;
  for (size_t k = 0; k < total; k++) {
    if (nextAction < actions.size() && actions[nextAction].index == k) {
      auto [item, err] = LocalActionToItem(actions[nextAction].action);
      if (err) return {{}, err};
      out.push_back(std::move(item));
      nextAction++;
    } else if (nextPoint < points.size()) {
      // The list was taken by value, so its items can be moved out one by one.
      out.push_back(std::move(points[nextPoint++]));
    }
  }
  return {std::move(out), nullptr};
}

// ---- checks ---------------------------------------------------------------------------------

namespace {

// An unknown unit gives an empty dimension. That matches none of the names compared by the checks,
// so they refuse it with their own text and not the lookup's error.
std::string LocalDimension(const std::string& unit, const ioc::Units& units) {
  auto [dimension, err] = units.GetDimensionName(unit);
  return err ? std::string() : dimension;
}

// Absent times and times without a unit both pass; whether times are required is left to the
// callers, which count them.
errors::Err LocalValidateTimes(const std::optional<dto::AsciiMeasurementSequence>& times, const ioc::Units& units) {
  if (!times) return nullptr;
  const std::string unit = times->unit.value_or("");
  if (unit.empty()) return nullptr;
  // A result that tests true is the error of an incompatible pair, so the branch is taken for a
  // unit that is not a time.
  if (units.AreUnitsCompatible(unit, "Time:seconds"))
    return LocalInvalid("Time sequence unit is not a valid unit of time. Unit: " + unit + ".");
  return nullptr;
}

// Columns are judged one by one, so one axis may be linear and another rotary.
errors::Err LocalValidatePositions(const std::vector<dto::AsciiMeasurementSequence>& columns,
                                   const ioc::Units& units) {
  for (const auto& c : columns) {
    const std::string unit = c.unit.value_or("");
    const std::string d = LocalDimension(unit, units);
    if (d != "Length" && d != "Angle")
      return LocalInvalid("Position sequence unit is not a valid unit of angle or length. Unit: " + unit + ".");
  }
  return nullptr;
}

errors::Err LocalValidateVelocity(const std::string& unit, const ioc::Units& units) {
  const std::string d = LocalDimension(unit, units);
  if (d != "Velocity" && d != "Angular Velocity")
    return LocalInvalid("Velocity unit is not a valid unit of velocity. Unit: " + unit + ".");
  return nullptr;
}

errors::Err LocalValidateAcceleration(const std::string& unit, const ioc::Units& units) {
  const std::string d = LocalDimension(unit, units);
  if (d != "Acceleration" && d != "Angular Acceleration")
    return LocalInvalid("Acceleration unit is not a valid unit acceleration. Unit: " + unit + ".");
  return nullptr;
}

// Pairs Length with Velocity and Angle with Angular Velocity; a Length position with an Angular
// Velocity is refused although both units are valid alone. Here a failed lookup is returned as it
// is, unlike in LocalDimension.
errors::Err LocalUnitsCompatible(const std::string& position, const std::string& velocity, const ioc::Units& units) {
  auto [p, perr] = units.GetDimensionName(position);
  if (perr) return perr;
  auto [v, verr] = units.GetDimensionName(velocity);
  if (verr) return verr;
  if ((p == "Length" && v == "Velocity") || (p == "Angle" && v == "Angular Velocity")) return nullptr;
  return LocalInvalid("Position unit \"" + position + "\" and velocity unit \"" + velocity + "\" are not compatible.");
}

}  // namespace

// Checks what is needed to fill in velocities: positions, at least 2 times, and any given
// velocities in units that fit their positions.
errors::Err validateGenerateVelocitiesData(const transposedData& data, const ioc::Units& units) {
  if (auto err = LocalValidateTimes(data.data.times, units)) return err;
  if (auto err = LocalValidatePositions(data.data.positions, units)) return err;
  if (data.data.positions.empty()) return LocalInvalid("The request has no positions.");
  // Missing times count as 0 points, so they are reported as a sequence that is too short.
  const size_t n = data.data.times ? data.data.times->values.size() : 0;
  if (n < 2) return LocalInvalid("Input sequence must have at least 2 points.");
  // With no velocities given there is nothing more to compare, and all of them are to be
  // generated.
  if (data.optionalVelocities.empty()) return nullptr;
  for (const auto& c : data.optionalVelocities)
    if (auto err = LocalValidateVelocity(c.unit, units)) return err;
  for (size_t k = 0; k < data.optionalVelocities.size(); k++) {
    if (data.optionalVelocities[k].values.size() != n)
      return LocalInvalid("Length of velocity sequence " + std::to_string(k) +
                          " is not equal to length of time sequence.");
    const std::string position = k < data.data.positions.size() ? data.data.positions[k].unit.value_or("") : "";
    if (auto err = LocalUnitsCompatible(position, data.optionalVelocities[k].unit, units)) return err;
  }
  return nullptr;
}

// Fills velocities that follow from the positions before the rest is generated: zero where no axis
// moves between two points, and zero at both ends. Positions 1, 5, 5, 9, 12 without velocities
// give 0, 0, 0, nullopt, 0. Position and velocity columns must all be as long as the first
// position column, since rows are read without a bounds test.
std::pair<transposedData, errors::Err> sanitizeGenerateVelocitiesData(const transposedData& data,
                                                                      const ioc::Units& units) {
  transposedData out = data;
  const auto& positions = out.data.positions;
  const size_t n = positions.empty() ? 0 : positions[0].values.size();
  for (size_t k = 1; k < n; k++) {
    bool same = true;
    // All axes must stand still together. If X repeats while Y moves, the pair is left alone.
    for (const auto& c : positions) same = same && c.values[k] == c.values[k - 1];
    if (!same) continue;
    // Without given velocities the columns are created at the first standstill, all gaps, in a
    // unit derived from each position unit. If no points repeat, they are not created and the end
    // step below has nothing to do.
    if (out.optionalVelocities.empty()) {
      for (const auto& c : positions) {
        auto [unit, err] = getComplimentaryUnit(c.unit.value_or(""), units);
        if (err) return {{}, err};
        optionalMeasurementSequence v;
        v.unit = unit;
        v.values.assign(n, std::nullopt);
        out.optionalVelocities.push_back(std::move(v));
      }
    }
    for (auto& v : out.optionalVelocities) {
      // Filled only if both velocities are gaps. A velocity given on either side is kept, and the
      // gap next to it stays open.
      if (!v.values[k - 1] && !v.values[k]) {
        v.values[k - 1] = 0.0;
        v.values[k] = 0.0;
      }
    }
  }
  // Velocities given for the first or last point win over the zero.
  for (auto& v : out.optionalVelocities) {
    if (v.values.empty()) continue;
    if (!v.values.front()) v.values.front() = 0.0;
    if (!v.values.back()) v.values.back() = 0.0;
  }
  return {std::move(out), nullptr};
}

// Counterpart for filling in positions: needs at least 2 times, and velocity columns as long as
// the time column. 3 times with 2 velocities are refused. Missing times count as 0 points here
// too.
errors::Err validateGeneratePositionsData(const transposedData& data, const ioc::Units& units) {
  if (auto err = LocalValidateTimes(data.data.times, units)) return err;
  for (const auto& c : data.data.velocities)
    if (auto err = LocalValidateVelocity(c.unit.value_or(""), units)) return err;
  const size_t n = data.data.times ? data.data.times->values.size() : 0;
  if (n < 2) return LocalInvalid("Input sequence must have at least 2 points.");
  for (size_t k = 0; k < data.data.velocities.size(); k++)
    if (data.data.velocities[k].values.size() != n)
      return LocalInvalid("Length of velocity sequence " + std::to_string(k) +
                          " is not equal to length of time sequence.");
  return nullptr;
}

// Several axes are held to linear units, while a single axis may be linear or rotary as long as
// its three units belong together. Of the two paths below, just one runs for a request.
errors::Err validateGenerateVelocitiesAndTimesRequest(const velocitiesAndTimesRequest& r, const ioc::Units& units) {
  if (r.Positions.empty()) return LocalInvalid("Request must contain positions.");
  // Tests the first column only; for several axes the equal length check below extends the minimum
  // to the others.
  if (r.Positions[0].values.size() < 2) return LocalInvalid("Position sequence must have at least two points.");
  // An absent number means no resampling. Once it is given, 0 is refused, and so is a single
  // relative flag anywhere.
  if (r.ResampleNumber) {
    if (*r.ResampleNumber <= 0) return LocalInvalid("Resample number must be greater than 0.");
    for (bool relative : r.Relative)
      if (relative) return LocalInvalid("Resampling a sequence which contains relative positions is not allowed.");
  }
  const std::string speedUnit = r.TargetSpeed.unit.value_or("");
  const std::string accelUnit = r.TargetAcceleration.unit.value_or("");
  if (r.Positions.size() > 1) {
    const std::string tail = " Unable to generate non-linear multi-axis paths.";
    for (const auto& c : r.Positions)
      if (c.values.size() != r.Positions[0].values.size())
        return LocalInvalid("Position sequence lengths are inconsistent.");
    // One target speed and one acceleration apply to all axes, so each axis must have a length
    // unit; an angle on any of them is refused, even if every axis is rotary.
    for (const auto& c : r.Positions) {
      const std::string unit = c.unit.value_or("");
      if (units.AreUnitsCompatible(unit, "Length:centimetres"))
        return LocalInvalid("Position sequence unit is not a valid unit of length. Unit: " + unit + "." + tail);
    }
    if (units.AreUnitsCompatible(speedUnit, "Velocity:centimetres per second"))
      return LocalInvalid("Target velocity unit is not a valid unit of velocity. Unit: " + speedUnit + "." + tail);
    if (units.AreUnitsCompatible(accelUnit, "Acceleration:centimetres per second squared"))
      return LocalInvalid("Target acceleration unit is not a valid unit of acceleration. Unit: " + accelUnit + "." +
                          tail);
    return nullptr;
  }
  if (auto err = LocalValidatePositions(r.Positions, units)) return err;
  if (auto err = LocalValidateVelocity(speedUnit, units)) return err;
  if (auto err = LocalValidateAcceleration(accelUnit, units)) return err;
  const std::string p = LocalDimension(r.Positions[0].unit.value_or(""), units);
  const std::string v = LocalDimension(speedUnit, units);
  const std::string a = LocalDimension(accelUnit, units);
  // Steps down from acceleration to velocity and from velocity to position. An Angular
  // Acceleration has to lead to the speed's Angular Velocity, and that to an Angle; a Length
  // position fails the second step.
  if (complementaryDimension(a) != v || complementaryDimension(v) != p)
    return LocalInvalid("Positions, target speed and target acceleration units are inconsistent.");
  return nullptr;
}

// Drops points that repeat the one before on all axes, as there is no distance between them. X of
// 0, 5, 5, 5, 9 becomes 0, 5, 9. Stored values are compared, so positions should be absolute by
// now: relative steps of 5 and 5 would look like a repeat. Identical points shrink to a single
// one, fewer than the two that validateGenerateVelocitiesAndTimesRequest asks for.
velocitiesAndTimesRequest sanitizeGenerateVelocitiesAndTimesRequest(const velocitiesAndTimesRequest& request) {
  velocitiesAndTimesRequest out = request;
  if (out.Positions.empty()) return out;
  const size_t n = out.Positions[0].values.size();
  std::vector<size_t> repeated;
  for (size_t k = 1; k < n; k++) {
    bool same = true;
    // The same index must repeat in every column, so X of 1, 1 with Y of 2, 3 keeps both points. A
    // column too short to have row k counts as not repeating.
    for (const auto& c : out.Positions) same = same && k < c.values.size() && c.values[k] == c.values[k - 1];
    if (same) repeated.push_back(k);
  }
  // Erases from the back, so that the indexes still to come keep their meaning. For 0, 5, 5, 5, 9
  // the list is 2, 3: erasing 2 first would shift the 9 to index 3 and remove it next.
  for (auto it = repeated.rbegin(); it != repeated.rend(); ++it)
    for (auto& c : out.Positions)
      if (*it < c.values.size()) c.values.erase(c.values.begin() + static_cast<std::ptrdiff_t>(*it));
  return out;
}

}  // namespace stream::local
