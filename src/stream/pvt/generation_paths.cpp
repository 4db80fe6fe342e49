#include "stream/pvt/generation_paths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "dto/enums.h"
#include "stream/pvt/generation.h"
#include "stream/pvt/generation_checks.h"
#include "stream/pvt/transform.h"
#include "stream/pvt/types.h"

namespace stream {

namespace {

// The request's points, where they are in its items, and, set aside with
// their indices, its actions.
struct SplitItems {
  PartialPointRefs points;
  std::vector<indexedAction> actions;
};

// The actions are moved out of their items, which are left empty; the
// points stay in theirs.
std::pair<SplitItems, errors::Err> SplitPointsAndActions(
    std::vector<dto::value_ptr<dto::AsciiPvtPartialSequenceItem>>& items) {
  SplitItems r;
  r.points.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    if (!items[i]) return {{}, errors::ErrInvalidArgument("Sequence item " + std::to_string(i) + " is missing.")};
    auto& item = *items[i];
    if (item.variantValueType == "PvtPartialPoint") {
      if (!item.pvtPartialPointValue)
        return {{}, errors::ErrInvalidArgument("Sequence item " + std::to_string(i) + " is missing its point.")};
      r.points.push_back(item.pvtPartialPointValue.get());
    } else {
      r.actions.push_back({static_cast<int64_t>(i), std::move(item)});
    }
  }
  return {std::move(r), nullptr};
}

// The column data in the target units; columns already in them are moved
// over as they are.
std::pair<pvtSequenceData, errors::Err> convertSequenceDataToUnits(pvtSequenceData&& data, const ioc::Units& units,
                                                                   const sequenceUnits& target) {
  pvtSequenceData out;
  out.relative = std::move(data.relative);
  auto convertColumns = [&units](std::vector<dto::AsciiMeasurementSequence>& columns,
                                 const std::vector<std::string>& targets,
                                 std::vector<dto::AsciiMeasurementSequence>& into) -> errors::Err {
    if (columns.size() > targets.size())
      return errors::ErrInvalidArgument("The sequence has more series than the first point has values.");
    for (size_t k = 0; k < columns.size(); k++) {
      if (columns[k].unit.value_or("") == targets[k]) {
        into.push_back(std::move(columns[k]));
        continue;
      }
      auto [converted, err] = convertMeasurementSequence(columns[k], units, targets[k]);
      if (err) return err;
      into.push_back(std::move(converted));
    }
    return nullptr;
  };
  if (auto err = convertColumns(data.positions, target.positionUnits, out.positions)) return {{}, err};
  if (auto err = convertColumns(data.velocities, target.velocityUnits, out.velocities)) return {{}, err};
  if (data.times) {
    if (data.times->unit.value_or("") == target.timeUnit) {
      out.times = std::move(data.times);
    } else {
      auto [converted, err] = convertMeasurementSequence(*data.times, units, target.timeUnit);
      if (err) return {{}, err};
      out.times = std::move(converted);
    }
  }
  return {std::move(out), nullptr};
}

// A generated sequence is only an answer when every number of it is finite
// in the units it is answered in: inputs at the edge of the double range
// (a speed of 1e-320, path lengths that overflow), given values that are not
// finite, and conversions that overflow all end here.
errors::Err CheckFiniteResult(const pvtSequenceData& data) {
  const auto finite = [](const dto::AsciiMeasurementSequence& column) {
    for (double v : column.values)
      if (!std::isfinite(v)) return false;
    return true;
  };
  bool ok = !data.times || finite(*data.times);
  for (const auto& column : data.positions) ok = ok && finite(column);
  for (const auto& column : data.velocities) ok = ok && finite(column);
  if (ok) return nullptr;
  return errors::ErrPvtSequenceGenerationFailed("The generated sequence holds numbers that are not finite.");
}

// Converts the result back, checks it, turns it into points and puts the
// actions back.
// beforePoints, when given, runs right before the answer's list is allocated
// and its points built.
GeneratedSequence Respond(pvtSequenceData&& data, const ioc::Units& units, const sequenceUnits& target,
                          const std::vector<indexedAction>& actions,
                          const std::function<void()>& beforePoints = {}) {
  auto [converted, convErr] = convertSequenceDataToUnits(std::move(data), units, target);
  if (convErr) return {nullptr, convErr};
  if (auto err = CheckFiniteResult(converted)) return {nullptr, err};
  auto [points, pointsErr] = untransposePoints(converted, dto::StreamSegmentType::Abs, beforePoints);
  if (pointsErr) return {nullptr, pointsErr};
  auto [items, itemsErr] = combinePointsAndActions(std::move(points), actions);
  if (itemsErr) return {nullptr, itemsErr};
  auto response = std::make_unique<dto::PvtGenerateSequenceResponse>();
  response->sequenceData = std::move(items);
  return {std::move(response), nullptr};
}

// The request's items once their points are columns, and the list of those
// points: their memory holds much of what follows, where fresh memory would
// cost a page fault a page. Given back right before the answer is built,
// the list of items, as long as the answer's, is reused for it and its
// small blocks by the answer's small records; the planning along a path,
// which needs far more memory than the request held, gives it back before
// it starts instead.
void ReleaseItems(std::vector<dto::value_ptr<dto::AsciiPvtPartialSequenceItem>>& items, PartialPointRefs& points) {
  PartialPointRefs().swap(points);
  std::vector<dto::value_ptr<dto::AsciiPvtPartialSequenceItem>>().swap(items);
}

bool AnyRelative(const std::optional<std::vector<bool>>& relative) {
  return relative && std::find(relative->begin(), relative->end(), true) != relative->end();
}

}  // namespace

GeneratedSequence generateVelocities(dto::PvtGenerateVelocitiesRequest&& request, const ioc::Units& units) {
  auto [split, splitErr] = SplitPointsAndActions(request.sequenceItems);
  if (splitErr) return {nullptr, splitErr};
  auto [resultUnits, unitsErr] = getUnitsFromVelocitiesData(split.points, units);
  if (unitsErr) return {nullptr, unitsErr};
  auto [transposed, transErr] = convertAndTransposePoints(split.points, units, true);
  if (transErr) return {nullptr, transErr};
  // Relative positions are answered relative, as they were given; the maths
  // runs on absolute ones, which are the given ones when none is relative.
  std::optional<std::vector<dto::AsciiMeasurementSequence>> givenPositions;
  if (AnyRelative(transposed.data.relative)) givenPositions = transposed.data.positions;
  auto [normalized, normErr] = normalizePositions(std::move(transposed));
  if (normErr) return {nullptr, normErr};
  if (normalized.data.positions.empty())
    return {nullptr, errors::ErrInvalidArgument("Points must have positions defined for velocity generation.")};
  if (!normalized.data.times)
    return {nullptr, errors::ErrInvalidArgument("Points must have times defined for velocity generation.")};
  if (auto err = validateGenerateVelocitiesData(normalized, units)) return {nullptr, err};
  auto [data, sanErr] = sanitizeGenerateVelocitiesData(std::move(normalized), units);
  if (sanErr) return {nullptr, sanErr};

  const std::vector<double>& times = data.data.times->values;
  pvtSequenceData result;
  for (size_t axis = 0; axis < data.data.positions.size(); axis++) {
    const auto& column = data.data.positions[axis];
    dto::AsciiMeasurementSequence velocities;
    if (!data.optionalVelocities) {
      auto [unit, err] = getComplimentaryUnit(column.unit.value_or(""), units);
      if (err) return {nullptr, err};
      auto [values, genErr] = generateVelocitiesContinuousAcceleration(column.values, times, 0, 0);
      if (genErr) return {nullptr, genErr};
      velocities.unit = unit;
      velocities.values = std::move(values);
    } else {
      const auto& known = (*data.optionalVelocities)[axis];
      velocities.unit = known.Unit;
      velocities.values.assign(known.Values.size(), 0.0);
      size_t p = 0;
      velocities.values[0] = known.Values[0].value_or(0);
      for (size_t k = 1; k < known.Values.size(); k++) {
        if (!known.Values[k]) continue;
        if (k == p + 1) {
          velocities.values[k] = *known.Values[k];
        } else {
          auto [values, genErr] = generateVelocitiesContinuousAcceleration(
              std::span(column.values).subspan(p, k - p + 1), std::span(times).subspan(p, k - p + 1),
              velocities.values[p], *known.Values[k]);
          if (genErr) return {nullptr, genErr};
          for (size_t i = 1; i < values.size(); i++) velocities.values[p + i] = values[i];
        }
        p = k;
      }
    }
    result.velocities.push_back(std::move(velocities));
  }
  result.positions = givenPositions ? std::move(*givenPositions) : std::move(data.data.positions);
  result.times = std::move(data.data.times);
  result.relative = std::move(data.data.relative);
  // A structured binding cannot be captured by every compiler.
  PartialPointRefs& given = split.points;
  return Respond(std::move(result), units, resultUnits, split.actions,
                 [&request, &given] { ReleaseItems(request.sequenceItems, given); });
}

GeneratedSequence generatePositions(dto::PvtGeneratePositionsRequest&& request, const ioc::Units& units) {
  auto [split, splitErr] = SplitPointsAndActions(request.sequenceItems);
  if (splitErr) return {nullptr, splitErr};
  auto [resultUnits, unitsErr] = getUnitsFromPositionsData(split.points, units);
  if (unitsErr) return {nullptr, unitsErr};
  auto [data, transErr] = convertAndTransposePoints(split.points, units, false);
  if (transErr) return {nullptr, transErr};
  if (data.data.velocities.empty())
    return {nullptr, errors::ErrInvalidArgument("Points must have velocities defined for position generation.")};
  if (!data.data.times)
    return {nullptr, errors::ErrInvalidArgument("Points must have times defined for position generation.")};
  if (auto err = validateGeneratePositionsData(data, units)) return {nullptr, err};

  pvtSequenceData result;
  for (const auto& column : data.data.velocities) {
    auto [unit, err] = getComplimentaryUnit(column.unit.value_or(""), units);
    if (err) return {nullptr, err};
    auto [values, genErr] = generatePositionsContinuousAcceleration(column.values, data.data.times->values, 0, 0);
    if (genErr) return {nullptr, genErr};
    dto::AsciiMeasurementSequence positions;
    positions.unit = unit;
    positions.values = std::move(values);
    result.positions.push_back(std::move(positions));
  }
  result.velocities = std::move(data.data.velocities);
  result.times = std::move(data.data.times);
  // A structured binding cannot be captured by every compiler.
  PartialPointRefs& given = split.points;
  return Respond(std::move(result), units, resultUnits, split.actions,
                 [&request, &given] { ReleaseItems(request.sequenceItems, given); });
}

GeneratedSequence generateVelocitiesAndTimes(dto::PvtGenerateVelocitiesAndTimesRequest&& request,
                                             const ioc::Units& units) {
  auto [split, splitErr] = SplitPointsAndActions(request.sequenceItems);
  if (splitErr) return {nullptr, splitErr};
  if (request.resampleNumber && !split.actions.empty())
    return {nullptr, errors::ErrInvalidArgument("Resampling is not supported for sequences with actions.")};
  auto [resultUnits, unitsErr] = getUnitsFromPositionSequences(split.points, units);
  if (unitsErr) return {nullptr, unitsErr};
  auto [transposed, transErr] = convertAndTransposePoints(split.points, units, false);
  if (transErr) return {nullptr, transErr};
  // The planning below needs much more memory than the request held: given
  // back now, it serves the planning.
  ReleaseItems(request.sequenceItems, split.points);
  // Relative positions are answered relative, as they were given, unless
  // the path is resampled.
  std::optional<std::vector<dto::AsciiMeasurementSequence>> givenPositions;
  if (!request.resampleNumber && AnyRelative(transposed.data.relative))
    givenPositions = transposed.data.positions;
  auto [normalized, normErr] = normalizePositions(std::move(transposed));
  if (normErr) return {nullptr, normErr};
  if (!request.targetSpeed || !request.targetAcceleration)
    return {nullptr, errors::ErrInvalidArgument("Target speed and target acceleration are required.")};
  auto [speed, speedErr] = convertMeasurementToWorkingUnits(*request.targetSpeed, units);
  if (speedErr) return {nullptr, speedErr};
  auto [accel, accelErr] = convertMeasurementToWorkingUnits(*request.targetAcceleration, units);
  if (accelErr) return {nullptr, accelErr};

  velocitiesAndTimesRequest working;
  working.Positions = std::move(normalized.data.positions);
  working.TargetSpeed = speed;
  working.TargetAcceleration = accel;
  working.ResampleNumber = request.resampleNumber;
  working.Relative = std::move(normalized.data.relative).value_or(std::vector<bool>{});
  normalized = {};
  if (auto err = validateGenerateVelocitiesAndTimesRequest(working, units)) return {nullptr, err};
  auto [cleaned, cleanErr] = sanitizeGenerateVelocitiesAndTimesRequest(std::move(working));
  if (cleanErr) return {nullptr, cleanErr};

  auto [motion, planErr] =
      planMotionAlongPath(cleaned.Positions, cleaned.TargetSpeed.value, cleaned.TargetAcceleration.value,
                          cleaned.ResampleNumber);
  if (planErr) return {nullptr, planErr};

  pvtSequenceData result;
  for (size_t axis = 0; axis < cleaned.Positions.size(); axis++) {
    const std::string unit = cleaned.Positions[axis].unit.value_or("");
    auto [velocityUnit, err] = getComplimentaryUnit(unit, units);
    if (err) return {nullptr, err};
    dto::AsciiMeasurementSequence positions, velocities;
    positions.unit = unit;
    positions.values = std::move(motion.positions[axis]);
    velocities.unit = velocityUnit;
    velocities.values = std::move(motion.velocities[axis]);
    result.positions.push_back(std::move(positions));
    result.velocities.push_back(std::move(velocities));
  }
  result.relative = std::move(cleaned.Relative);
  cleaned = {};
  if (givenPositions) result.positions = std::move(*givenPositions);
  givenPositions.reset();
  // Absolute times become the durations since the previous point.
  dto::AsciiMeasurementSequence times;
  times.unit = workingUnit("Time");
  times.values = std::move(motion.times);
  for (size_t i = times.values.size(); i-- > 1;) times.values[i] -= times.values[i - 1];
  result.times = std::move(times);
  return Respond(std::move(result), units, resultUnits, split.actions);
}

GeneratedSequence generateVelocities(const dto::PvtGenerateVelocitiesRequest& request, const ioc::Units& units) {
  auto copy = request;
  return generateVelocities(std::move(copy), units);
}

GeneratedSequence generatePositions(const dto::PvtGeneratePositionsRequest& request, const ioc::Units& units) {
  auto copy = request;
  return generatePositions(std::move(copy), units);
}

GeneratedSequence generateVelocitiesAndTimes(const dto::PvtGenerateVelocitiesAndTimesRequest& request,
                                             const ioc::Units& units) {
  auto copy = request;
  return generateVelocitiesAndTimes(std::move(copy), units);
}

void RegisterPvtGenerationPaths(ioc::GatewayManager& gateway, const ioc::Units& units) {
  const ioc::Units* registry = &units;
  gateway.Register<dto::PvtGenerateVelocitiesRequest, dto::PvtGenerateSequenceResponse>(
      "device/pvt_generate_velocities", [registry](dto::PvtGenerateVelocitiesRequest& req) -> gateway::Reply {
        auto [response, err] = generateVelocities(std::move(req), *registry);
        if (err) return err;
        return std::move(response);
      });
  gateway.Register<dto::PvtGeneratePositionsRequest, dto::PvtGenerateSequenceResponse>(
      "device/pvt_generate_positions", [registry](dto::PvtGeneratePositionsRequest& req) -> gateway::Reply {
        auto [response, err] = generatePositions(std::move(req), *registry);
        if (err) return err;
        return std::move(response);
      });
  gateway.Register<dto::PvtGenerateVelocitiesAndTimesRequest, dto::PvtGenerateSequenceResponse>(
      "device/pvt_generate_velocities_and_times",
      [registry](dto::PvtGenerateVelocitiesAndTimesRequest& req) -> gateway::Reply {
        auto [response, err] = generateVelocitiesAndTimes(std::move(req), *registry);
        if (err) return err;
        return std::move(response);
      });
}

}  // namespace stream
