// Generation of the missing part of a PVT sequence: velocities from
// positions and times, positions from velocities and times, and velocities
// and times from positions alone along a geometric path. The maths runs in
// fixed working units (millimetres, radians, seconds and their rates);
// requests are converted into them first and results back into units taken
// from the request. The pairing of dimensions one derivative apart
// (complementaryDimension, getComplimentaryUnit) lives with the request
// checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "dto/common.h"
#include "dto/pvt.h"
#include "errors/errors.h"
#include "ioc/units.h"
#include "stream/pvt/generation_checks.h"
#include "stream/pvt/types.h"

namespace stream {

// The working unit of a dimension ("Length" gives "Length:millimetres");
// the empty name for a dimension without one.
const std::string& workingUnit(const std::string& dimension);

// The units in which a generated sequence is returned.
struct sequenceUnits {
  std::vector<std::string> positionUnits;  // one per axis
  std::vector<std::string> velocityUnits;  // one per axis
  std::string timeUnit;
};

// The measurement in the working unit of its dimension. A measurement
// without unit, or in a unit the registry does not know, fails with the
// registry's error.
std::pair<dto::Measurement, errors::Err> convertMeasurementToWorkingUnits(const dto::Measurement& m,
                                                                          const ioc::Units& units);
// Puts every present position, velocity and time of the points in working
// units, in place. On failure the points are partly converted.
errors::Err convertPointsToWorkingUnits(const PartialPointRefs& points, const ioc::Units& units);
// convertPointsToWorkingUnits, then transposePoints, in one walk over the
// points; the outcome is that of the two in turn.
std::pair<transposedData, errors::Err> convertAndTransposePoints(const PartialPointRefs& points,
                                                                 const ioc::Units& units, bool optionalVelocities);
// Per axis, the unit of the first velocity given with a unit, or the
// velocity unit matching the axis's position unit.
std::pair<std::vector<std::string>, errors::Err> getVelocityUnitsForOptionalSequence(
    const PartialPointRefs& points, const std::vector<std::string>& positionUnits, const ioc::Units& units);
// The units of the result of each generation, read from the request's
// points before any conversion.
std::pair<sequenceUnits, errors::Err> getUnitsFromVelocitiesData(const PartialPointRefs& points,
                                                                 const ioc::Units& units);
std::pair<sequenceUnits, errors::Err> getUnitsFromPositionsData(const PartialPointRefs& points,
                                                                const ioc::Units& units);
std::pair<sequenceUnits, errors::Err> getUnitsFromPositionSequences(const PartialPointRefs& points,
                                                                    const ioc::Units& units);
// Every value of the column converted into `unit`.
std::pair<dto::AsciiMeasurementSequence, errors::Err> convertMeasurementSequence(
    const dto::AsciiMeasurementSequence& sequence, const ioc::Units& units, const std::string& unit);

// Velocities at n points (n >= 2) such that the cubic between each pair of
// points passes through both positions in the segment's duration
// (times[i + 1]) with continuous velocity and acceleration at every
// interior point; the ends take the given velocities. A system that cannot
// be solved gives PvtSequenceGenerationFailed.
std::pair<std::vector<double>, errors::Err> generateVelocitiesContinuousAcceleration(
    std::span<const double> positions, std::span<const double> times, double startVelocity, double endVelocity);

// Positions at n points (n >= 2), the first at `start`, such that the cubic of
// each segment has the given velocities at its ends and the acceleration is
// continuous. `start` also sets the first segment's quadratic coefficient
// (half the initial acceleration); `end` takes no part. The handlers pass 0
// for both: the motion starts at 0 with no acceleration.
std::pair<std::vector<double>, errors::Err> generatePositionsContinuousAcceleration(
    const std::vector<double>& velocities, const std::vector<double>& times, double start, double end);

// v·dt + c·dt² + d·dt³.
double calculateDeltaPositions(double v, double c, double d, double dt);

// ---- velocities and times along a path -------------------------------------------

class GeometricPath;

// Where one axis's velocity changes sign on the path.
struct CriticalPoint {
  int dim = 0;
  double u = 0;
};

// The points at which the speed along a path is planned: path parameters in
// increasing order, and for some of them the axes that reverse there.
struct criticalPoints {
  std::vector<double> uCritical;
  std::map<size_t, std::vector<int>> reversals;
};

// The calculation points for the sample parameters `us` (the points to
// output, increasing): every sample, nine evenly spaced points between
// neighbouring samples, and the parameters where an axis reverses.
criticalPoints generateCalculationPoints(const std::vector<double>& us, const GeometricPath& path);

// A planned motion along a path at its output points, in working units:
// one position and one velocity list per axis, and absolute times.
struct pathMotion {
  std::vector<std::vector<double>> positions;
  std::vector<std::vector<double>> velocities;
  std::vector<double> times;
};

// The most points a path may be resampled into: each costs memory for ten
// calculation points and a bisection of the arc length.
constexpr int32_t kMaxResampleNumber = 100000;

// Lays a path through the points (one column per axis, working units) and
// plans the speed along it: at most `targetSpeed`, speeding up and slowing
// down at most at `targetAcceleration`, slower in curves so that the
// centripetal acceleration stays within the same limit, stopped where every
// axis reverses, at rest at both ends. The motion is read at every given
// point or, with `resampleNumber`, at that many points spread evenly by arc
// length. Target speed and acceleration must be positive.
std::pair<pathMotion, errors::Err> planMotionAlongPath(const std::vector<dto::AsciiMeasurementSequence>& positions,
                                                       double targetSpeed, double targetAcceleration,
                                                       std::optional<int32_t> resampleNumber);

}  // namespace stream
