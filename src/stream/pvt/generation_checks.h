// Checks and cleaning of the data of the three generation requests (missing
// velocities, missing positions, velocities and times along a path), run
// after the data is in working units and in column form. The checks only
// read; the cleaning steps clean the data they are given (pass a copy to
// keep it) so that the maths never meets a velocity column without its ends
// or two identical consecutive points.
//
// Every check failure is InvalidArgument, except where a unit registry
// failure is passed on unchanged (positionAndVelocityUnitsAreCompatible and
// the velocity columns created by sanitizeGenerateVelocitiesData).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "errors/errors.h"
#include "ioc/units.h"
#include "stream/pvt/types.h"

namespace stream {

// The dimension one derivative away: "Length" <-> "Velocity", "Angle" <->
// "Angular Velocity", "Acceleration" -> "Velocity", "Angular Acceleration"
// -> "Angular Velocity". Other dimensions have no entry.
const std::map<std::string, std::string>& complementaryDimensions();
// complementaryDimensions()[dimension], or the empty name.
std::string complementaryDimension(const std::string& dimension);

// The unit of the complementary dimension with the same scale:
// "Length:centimetres" gives "Velocity:centimetres per second" and back.
// Registry failures are returned unchanged.
std::pair<std::string, errors::Err> getComplimentaryUnit(const std::string& unit, const ioc::Units& units);

// ---- unit checks ----------------------------------------------------------------

// No column, or a column without unit, passes; otherwise a unit of time.
errors::Err validateTimes(const std::optional<dto::AsciiMeasurementSequence>& times, const ioc::Units& units);
// Every column's unit is a length or an angle.
errors::Err validatePositions(const std::vector<dto::AsciiMeasurementSequence>& positions, const ioc::Units& units);
// A linear or angular velocity.
errors::Err validateVelocity(const std::string& unit, const ioc::Units& units);
// A linear or angular acceleration.
errors::Err validateAcceleration(const std::string& unit, const ioc::Units& units);
// Length with Velocity, or Angle with Angular Velocity.
errors::Err positionAndVelocityUnitsAreCompatible(const std::string& positionUnit, const std::string& velocityUnit,
                                                  const ioc::Units& units);

// validateVelocity on every column's unit, complete or optional columns.
template <class Column>
errors::Err validateVelocities(const std::vector<Column>& columns, const ioc::Units& units) {
  for (const Column& column : columns)
    if (errors::Err err = validateVelocity(GetUnit(column), units)) return err;
  return nullptr;
}

// The values of every column at the index (NaN where a column is shorter).
std::vector<double> getVectorAtIdx(const std::vector<dto::AsciiMeasurementSequence>& columns, size_t index);

// ---- velocity generation --------------------------------------------------------

// Times and positions in proper units, at least 2 points, and optional
// velocity columns of the right length and in units that fit their axis.
errors::Err validateGenerateVelocitiesData(const transposedData& data, const ioc::Units& units);
// The data with each axis standing still (velocity 0) between two identical
// consecutive points where neither velocity is given, creating the optional
// velocity columns when needed, and with every optional column starting and
// ending with a velocity (0 when not given).
std::pair<transposedData, errors::Err> sanitizeGenerateVelocitiesData(transposedData data, const ioc::Units& units);

// ---- position generation --------------------------------------------------------

// Times and velocities in proper units, at least 2 points, and velocity
// columns as long as the time column.
errors::Err validateGeneratePositionsData(const transposedData& data, const ioc::Units& units);

// ---- velocity and time generation -----------------------------------------------

errors::Err validateGenerateVelocitiesAndTimesRequest(const velocitiesAndTimesRequest& request,
                                                      const ioc::Units& units);
// One axis: linear or rotary, with target speed and acceleration to match.
errors::Err validateGenerateVelocitiesAndTimesRequestSingleAxis(const velocitiesAndTimesRequest& request,
                                                                const ioc::Units& units);
// Several axes: linear only, columns of one length.
errors::Err validateGenerateVelocitiesAndTimesRequestMultiAxis(const velocitiesAndTimesRequest& request,
                                                               const ioc::Units& units);
// The request without the points that repeat the point before them exactly.
std::pair<velocitiesAndTimesRequest, errors::Err> sanitizeGenerateVelocitiesAndTimesRequest(
    velocitiesAndTimesRequest request);

}  // namespace stream
