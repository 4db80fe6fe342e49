// PVT sequences between their two shapes: the ordered list of sequence items
// (points and actions, as requests carry them) and the column form (one
// column per series position, per series velocity and for the times, as CSV
// files and the generation maths hold them). Relative positions are folded
// into absolute ones here, and actions set aside while points are handled as
// columns are put back at their places. All functions are pure, apart from
// what a prepare step given to transposePoints does to the points.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "dto/enums.h"
#include "dto/pvt.h"
#include "errors/errors.h"
#include "stream/pvt/types.h"

namespace stream {

using PvtItemList = std::vector<dto::value_ptr<dto::AsciiPvtSequenceItem>>;
using PvtPartialItemList = std::vector<dto::value_ptr<dto::AsciiPvtPartialSequenceItem>>;

// Points into columns. The series count is the larger of the first point's
// position and velocity counts. Positions must be given on every point or on
// none; times likewise. Velocities come out complete when every point gives
// every one and optionalVelocities is false, otherwise as optional columns
// (none at all when no point gives a velocity).
std::pair<transposedData, errors::Err> transposePoints(const PartialPointRefs& points, bool optionalVelocities);
// The same, with prepare run on each point, in order, right before the walk
// reads it: the first error it gives ends the walk and is the answer, as if
// prepare had run on every point before the transposition.
std::pair<transposedData, errors::Err> transposePoints(
    const PartialPointRefs& points, bool optionalVelocities,
    const std::function<errors::Err(dto::AsciiPvtPartialPoint& point)>& prepare);

// Relative positions made absolute by adding the previous row, in the data
// given (pass a copy to keep the positions as they were). A sequence that
// starts relative starts at 0 and may not hold an absolute row later.
std::pair<transposedData, errors::Err> normalizePositions(transposedData data);

// Columns into complete points; a row without a relative flag is relative
// exactly when defaultType is Rel. beforePoints, when given, runs right
// before the list is allocated and its points built (only when the columns
// can be turned into points): memory the caller gives back there is what
// the list and the many small records of the points are then built in.
std::pair<PvtItemList, errors::Err> untransposePoints(const pvtSequenceData& data, dto::StreamSegmentType defaultType,
                                                      const std::function<void()>& beforePoints = {});
// The same operation under the name the points request uses.
std::pair<PvtItemList, errors::Err> convertSequenceDataToSequenceItems(const pvtSequenceData& data,
                                                                       dto::StreamSegmentType defaultType);

// Columns into partial points; columns without values give absent entries.
std::pair<PvtPartialItemList, errors::Err> untransposePartialPoints(const pvtSequenceData& data);

// A partial item holding an action as a full item holding the same action.
std::pair<dto::AsciiPvtSequenceItem, errors::Err> convertPartialActionToSequenceItem(
    const dto::AsciiPvtPartialSequenceItem& item);

// Puts each action at its index among the points. Actions come in increasing
// index order; one whose index is never reached is left out.
std::pair<PvtItemList, errors::Err> combinePointsAndActions(PvtItemList points,
                                                            const std::vector<indexedAction>& actions);
PvtPartialItemList combinePartialPointsAndActions(PvtPartialItemList points,
                                                  const std::vector<indexedAction>& actions);

}  // namespace stream
