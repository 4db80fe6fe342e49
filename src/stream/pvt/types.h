// The column form of PVT sequences, shared by the CSV files, the sequence
// checks and the generation of missing velocities, positions and times.
//
// A sequence in column form holds one column of values per series position,
// one per series velocity and one for the times; row i of every column is
// point i. Velocities are held either complete (pvtSequenceData::velocities)
// or with gaps (transposedData::optionalVelocities), never both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/common.h"
#include "dto/pvt.h"

namespace stream {

// A column whose values may be missing.
struct optionalMeasurementSequence {
  std::vector<std::optional<double>> Values;
  std::string Unit;

  const std::string& GetUnit() const { return Unit; }
};

struct pvtSequenceData {
  std::vector<dto::AsciiMeasurementSequence> positions;   // one per series
  std::vector<dto::AsciiMeasurementSequence> velocities;  // one per series
  std::optional<dto::AsciiMeasurementSequence> times;     // absent: no time column
  std::optional<std::vector<bool>> relative;              // one flag per point, or none
};

struct transposedData {
  pvtSequenceData data;
  // One per series when velocities have gaps (or were asked for this way).
  std::optional<std::vector<optionalMeasurementSequence>> optionalVelocities;
};

// An action set aside while points are handled as columns; index is its
// place in the combined item list.
struct indexedAction {
  int64_t index = 0;
  dto::AsciiPvtPartialSequenceItem action;
};

// The points of a sequence where they are held, in order (in the items of
// the request being answered): the generation reads them, and converts them
// to working units, in place rather than moving them into a list of their
// own. The points must stay where they are while the list is in use.
using PartialPointRefs = std::vector<dto::AsciiPvtPartialPoint*>;

// A request to generate velocities and times, in working units.
struct velocitiesAndTimesRequest {
  std::vector<dto::AsciiMeasurementSequence> Positions;  // one per axis
  dto::Measurement TargetSpeed;
  dto::Measurement TargetAcceleration;
  std::optional<int32_t> ResampleNumber;
  std::vector<bool> Relative;  // one flag per point
};

// The unit of a column; an absent unit is the empty name.
inline std::string GetUnit(const dto::AsciiMeasurementSequence& column) { return column.unit.value_or(""); }
inline const std::string& GetUnit(const optionalMeasurementSequence& column) { return column.Unit; }

}  // namespace stream
