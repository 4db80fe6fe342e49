// Column form of PVT sequence data as the generation paths use it, with the
// transforms between points and columns and the checks of generation
// requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "dto/common.h"
#include "dto/pvt.h"
#include "errors/errors.h"
#include "ioc/units.h"

namespace stream::local {

// A column whose values may be missing.
struct optionalMeasurementSequence {
  std::vector<std::optional<double>> values;
  std::string unit;
  const std::string& GetUnit() const { return unit; }
};

struct pvtSequenceData {
  std::vector<dto::AsciiMeasurementSequence> positions;   // one per axis
  std::vector<dto::AsciiMeasurementSequence> velocities;  // one per axis
  std::optional<dto::AsciiMeasurementSequence> times;
  std::vector<bool> relative;  // one per point
};

struct transposedData {
  pvtSequenceData data;
  // Velocities with missing values, one per axis; never together with
  // data.velocities.
  std::vector<optionalMeasurementSequence> optionalVelocities;
};

// An action of a request with its place in the request's item list.
struct indexedAction {
  size_t index = 0;
  dto::AsciiPvtPartialSequenceItem action;
};

// Points to columns; with `partialVelocities` the velocities become optional
// columns whenever any is given.
std::pair<transposedData, errors::Err> transposePoints(const std::vector<dto::AsciiPvtPartialPoint>& points,
                                                       bool partialVelocities);
// Relative positions folded into absolute ones.
std::pair<transposedData, errors::Err> normalizePositions(const transposedData& in);
// Columns back to complete point items (absolute unless flagged).
std::pair<std::vector<dto::AsciiPvtSequenceItem>, errors::Err> untransposePoints(const pvtSequenceData& data);
// The points with the actions put back at their indices.
std::pair<std::vector<dto::AsciiPvtSequenceItem>, errors::Err> combinePointsAndActions(
    std::vector<dto::AsciiPvtSequenceItem> points, const std::vector<indexedAction>& actions);

// The request of velocity and time generation in working units.
struct velocitiesAndTimesRequest {
  std::vector<dto::AsciiMeasurementSequence> Positions;
  dto::Measurement TargetSpeed;
  dto::Measurement TargetAcceleration;
  std::optional<int32_t> ResampleNumber;
  std::vector<bool> Relative;
};

errors::Err validateGenerateVelocitiesData(const transposedData& data, const ioc::Units& units);
std::pair<transposedData, errors::Err> sanitizeGenerateVelocitiesData(const transposedData& data,
                                                                      const ioc::Units& units);
errors::Err validateGeneratePositionsData(const transposedData& data, const ioc::Units& units);
errors::Err validateGenerateVelocitiesAndTimesRequest(const velocitiesAndTimesRequest& request,
                                                      const ioc::Units& units);
velocitiesAndTimesRequest sanitizeGenerateVelocitiesAndTimesRequest(const velocitiesAndTimesRequest& request);

}  // namespace stream::local
