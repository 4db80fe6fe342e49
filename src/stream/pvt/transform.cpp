/*
 * Moves PVT data between item lists and columns. On the way in, transposePoints gathers points
 * into columns and normalizePositions can then fold relative rows into absolute ones. On the way
 * out, untransposePoints or untransposePartialPoints checks the column lengths and builds one item
 * per row, and the combine functions merge actions back in by index. Failures come back as the
 * second half of the returned pair, with an empty first half. Rows keep their order throughout, so
 * a row number means the same point in each column.
 */
#include "stream/pvt/transform.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "utils/format.h"

namespace stream {
namespace {

// The messages print counts with %d, which expects an int and not a size_t.
int ToInt(size_t n) { return static_cast<int>(n); }

// A list too short for series s and an entry that is absent both give null, so callers need one
// test for either case.
const dto::Measurement* Entry(const std::vector<dto::nullable<dto::Measurement>>& list, size_t s) {
  return s < list.size() ? list[s].get() : nullptr;
}

// Missing and empty units are passed over: with none, "" and "mm" on three points the column gets
// "mm". If no point names a unit, the result is an empty string.
std::string FirstUnit(const PartialPointRefs& points, size_t s, bool positions) {
  for (const dto::AsciiPvtPartialPoint* p : points) {
    const dto::Measurement* m = Entry(positions ? p->positions : p->velocities, s);
    if (m && m->unit && !m->unit->empty()) return *m->unit;
  }
  return {};
}

dto::Measurement MakeMeasurement(double value, const std::optional<std::string>& unit) {
  dto::Measurement m;
  m.value = value;
  m.unit = unit;
  return m;
}

// Fills the combined list position by position; place turns an action into
// an item and may fail, which ends the walk.
template <class Item, class Place>
errors::Err Combine(std::vector<dto::value_ptr<Item>>& points, const std::vector<indexedAction>& actions,
                    std::vector<dto::value_ptr<Item>>& out, Place place) {
  // Counts output places, not points: points A, B with actions at 1 and 3 give four places, filled
  // as A, action, B, action.
  const size_t total = points.size() + actions.size();
  out.reserve(total);
  size_t nextPoint = 0;
  size_t nextAction = 0;
  for (size_t k = 0; k < total; k++) {
    // The action is tested before the point because its index is a place in the combined list.
    // nextAction moves on only after a match, so indices must strictly increase; an index already
    // passed would hold back the actions behind it. With two points and one action at 9, place 2
    // finds neither and adds nothing.
    if (nextAction < actions.size() && actions[nextAction].index == static_cast<int64_t>(k)) {
      dto::value_ptr<Item> item;
      if (auto err = place(actions[nextAction], item)) return err;
      out.push_back(std::move(item));
      nextAction++;
    } else if (nextPoint < points.size()) {
      // Moves the item out, which is fine because both callers own their list of points by value
      // and do not use it afterwards.
      out.push_back(std::move(points[nextPoint++]));
    }
  }
  return nullptr;
}

}  // namespace

std::pair<transposedData, errors::Err> transposePoints(const PartialPointRefs& points, bool optionalVelocities) {
  // The null becomes an empty std::function, which the walk tests before calling.
  return transposePoints(points, optionalVelocities, nullptr);
}

std::pair<transposedData, errors::Err> transposePoints(
    const PartialPointRefs& points, bool optionalVelocities,
    const std::function<errors::Err(dto::AsciiPvtPartialPoint& point)>& prepare) {
  transposedData out;
  if (points.empty()) return {{}, errors::ErrInvalidArgument("No point data found in the input.")};
  const size_t n = points.size();
  // The first point alone sets the width. With two positions and one velocity there, series is 2,
  // and the second velocity reads as not given.
  const size_t series = std::max(points[0]->positions.size(), points[0]->velocities.size());

  // One walk over the points gathers the positions, the times and the
  // relative flags, and finds which velocities are given; whether the
  // columns are complete is decided after it. Velocities, when given, take
  // a walk of their own.
  bool anyPosition = false;      // an entry anywhere, even beyond the series
  bool missingPosition = false;  // a point without an entry of the series
  std::vector<std::vector<double>> positions(series);
  bool anyVelocity = false;
  bool allVelocities = true;
  const dto::AsciiPvtPartialPoint* timed = nullptr;  // the first point with a time
  bool untimed = false;
  std::vector<double> times;
  std::vector<bool> relative;
  for (auto& column : positions) column.reserve(n);
  relative.reserve(n);
  // A point is prepared and read while it is in the cache.
  for (dto::AsciiPvtPartialPoint* p : points) {
    if (prepare)
      if (auto err = prepare(*p)) return {{}, err};
    // Scans the whole list, not just the first series entries. If the first point is empty, series
    // is 0 and the loop below sees nothing, yet a position on a later point must still lead to the
    // error after the walk.
    for (const auto& e : p->positions) anyPosition = anyPosition || e;
    for (size_t s = 0; s < series; s++) {
      if (const dto::Measurement* m = Entry(p->positions, s))
        positions[s].push_back(m->value);
      else
        missingPosition = true;
      const bool given = Entry(p->velocities, s) != nullptr;
      anyVelocity = anyVelocity || given;
      allVelocities = allVelocities && given;
    }
    if (p->time) {
      if (!timed) {
        timed = p;
        // Reserved at the first time found, so a sequence without times allocates nothing here.
        times.reserve(n);
      }
      times.push_back(p->time->value);
    } else {
      untimed = true;
    }
    // A point without the flag counts as absolute.
    relative.push_back(p->relative.value_or(false));
  }

  if (anyPosition) {
    // Positions beyond the first point's series would be dropped unseen.
    if (series == 0 || missingPosition)
      return {{}, errors::ErrInvalidArgument("Partially defined position sequences are not allowed.")};
    for (size_t s = 0; s < series; s++) {
      dto::AsciiMeasurementSequence& column = out.data.positions.emplace_back();
      column.values = std::move(positions[s]);
      column.unit = FirstUnit(points, s, true);
    }
  }

  if (anyVelocity) {
    // Plain columns need a velocity in each place and a caller that did not ask for the optional
    // form. With two points and two series, three velocities out of four already lead to optional
    // columns, where the gap is a nullopt and the rows stay aligned.
    if (allVelocities && !optionalVelocities) {
      out.data.velocities.resize(series);
      for (auto& column : out.data.velocities) column.values.reserve(n);
      for (const dto::AsciiPvtPartialPoint* p : points)
        for (size_t s = 0; s < series; s++) out.data.velocities[s].values.push_back(Entry(p->velocities, s)->value);
      for (size_t s = 0; s < series; s++) out.data.velocities[s].unit = FirstUnit(points, s, false);
    } else {
      std::vector<optionalMeasurementSequence> columns(series);
      for (auto& column : columns) column.Values.reserve(n);
      for (const dto::AsciiPvtPartialPoint* p : points)
        for (size_t s = 0; s < series; s++) {
          const dto::Measurement* m = Entry(p->velocities, s);
          columns[s].Values.push_back(m ? std::optional<double>(m->value) : std::nullopt);
        }
      for (size_t s = 0; s < series; s++) columns[s].Unit = FirstUnit(points, s, false);
      // data.velocities stays empty in this branch, so a reader must look here for the velocities.
      out.optionalVelocities = std::move(columns);
    }
  }

  if (timed) {
    if (untimed)
      return {{}, errors::ErrInvalidArgument("Incomplete specification of point times is not supported.")};
    dto::AsciiMeasurementSequence& column = out.data.times.emplace();
    // The column takes the unit of the first timed point, or an empty string if that has none.
    column.unit = timed->time->unit.value_or("");
    column.values = std::move(times);
  }

  // Set even when no point carried a flag, so transposed data holds one flag per point.
  out.data.relative = std::move(relative);
  return {std::move(out), nullptr};
}

// With rows 10, 5 relative, 20 absolute, 3 relative, a column becomes 10, 15, 20, 23. The relative
// flags are left as they were, so a second pass over the result would add the previous rows again.
std::pair<transposedData, errors::Err> normalizePositions(transposedData data) {
  // Rows past the end of the flags, or data without flags, count as absolute.
  const auto isRelative = [&relative = data.data.relative](size_t row) {
    return relative && row < relative->size() && (*relative)[row];
  };
  const bool startsRelative = isRelative(0);
  // Row by row in place: a row made absolute only needs the row before it,
  // which already is.
  for (auto& column : data.data.positions) {
    std::vector<double>& values = column.values;
    for (size_t i = 0; i < values.size(); i++) {
      if (i == 0) {
        // The given first value is discarded, since there is no row before it to add to: relative
        // 7, 5, 5 becomes 0, 5, 10.
        if (startsRelative) values[0] = 0;
      } else if (isRelative(i)) {
        values[i] = values[i - 1] + values[i];
      } else if (startsRelative) {
        return {{}, errors::ErrInvalidArgument("Cannot have absolute position in sequence which starts with relative position")};
      }
    }
  }
  return {std::move(data), nullptr};
}

std::pair<PvtItemList, errors::Err> untransposePoints(const pvtSequenceData& data, dto::StreamSegmentType defaultType,
                                                      const std::function<void()>& beforePoints) {
  if (!data.times)
    return {{}, errors::ErrInvalidArgument("No time column provided. This function expects complete sequence data.")};
  if (data.positions.size() != data.velocities.size())
    return {{}, errors::ErrInvalidArgument("Sequence data must have equal numbers of position and velocity columns.")};
  // The time column sets the expected length; the loops below index the other columns up to n
  // without a bounds check, so the checks must come first.
  const size_t n = data.times->values.size();
  for (size_t j = 0; j < data.positions.size(); j++)
    if (data.positions[j].values.size() != n)
      return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                      "Sequence data must have equal lengths for times, all positions and all velocities. Position "
                      "column %d has length %d but expected length is %d.",
                      ToInt(j + 1), ToInt(data.positions[j].values.size()), ToInt(n)))};
  for (size_t j = 0; j < data.velocities.size(); j++)
    if (data.velocities[j].values.size() != n)
      return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                      "Sequence data must have equal lengths for times, all positions and all velocities. Velocity "
                      "column %d has length %d but expected length is %d.",
                      ToInt(j + 1), ToInt(data.velocities[j].values.size()), ToInt(n)))};
  // Runs after the last check that can fail. The columns of data are still read below, so the
  // callback must leave them intact.
  if (beforePoints) beforePoints();
  // Each point is built in place in its item, and each measurement in
  // place in its list: the same item SetPvtPoint gives, without moving it.
  // The items are appended as they are built: the list's memory is written
  // once.
  PvtItemList items;
  items.reserve(n);
  const auto place = [](dto::value_ptr<dto::Measurement>& slot, double value, const std::optional<std::string>& unit) {
    dto::Measurement& m = slot.emplace();
    m.value = value;
    m.unit = unit;
  };
  // The tag of every item, its length known rather than measured each time.
  static constexpr std::string_view kPointTag = "PvtPoint";
  for (size_t i = 0; i < n; i++) {
    dto::AsciiPvtSequenceItem& item = items.emplace_back().emplace();
    // The item is not built through SetPvtPoint, so the tag is set by hand. Without it convertTime
    // would take the point for an action and leave its time alone.
    item.variantValueType = kPointTag;
    dto::AsciiPvtPoint& point = item.pvtPointValue.emplace();
    // Each list is allocated once at its size, and its measurements are
    // built as they are appended.
    point.positions.reserve(data.positions.size());
    point.velocities.reserve(data.velocities.size());
    for (size_t k = 0; k < data.positions.size(); k++)
      place(point.positions.emplace_back(), data.positions[k].values[i], data.positions[k].unit);
    for (size_t k = 0; k < data.velocities.size(); k++)
      place(point.velocities.emplace_back(), data.velocities[k].values[i], data.velocities[k].unit);
    place(point.time, data.times->values[i], data.times->unit);
    if (data.relative && i < data.relative->size())
      point.relative = (*data.relative)[i];
    else
      point.relative = defaultType == dto::StreamSegmentType::Rel;
  }
  return {std::move(items), nullptr};
}

std::pair<PvtItemList, errors::Err> convertSequenceDataToSequenceItems(const pvtSequenceData& data,
                                                                       dto::StreamSegmentType defaultType) {
  // Leaves beforePoints at its empty default, so nothing runs between the checks and the building.
  return untransposePoints(data, defaultType);
}

std::pair<PvtPartialItemList, errors::Err> untransposePartialPoints(const pvtSequenceData& data) {
  // Here the longest column sets the length, not the times, because a column may be empty. Lengths
  // 0, 4, 4 give four points; with 0, 3, 4 the column of 3 is refused.
  size_t length = 0;
  for (const auto& c : data.positions) length = std::max(length, c.values.size());
  for (const auto& c : data.velocities) length = std::max(length, c.values.size());
  if (data.times) length = std::max(length, data.times->values.size());
  if (data.relative) length = std::max(length, data.relative->size());

  const auto mismatch = [&](const std::string& label) {
    return errors::ErrInvalidArgument(utils::Sprintf(
        "Sequence data must have equal lengths for all columns containing values. %s does not match the expected "
        "length %d.",
        label.c_str(), ToInt(length)));
  };
  // A time column that is present but empty counts as no times, so the points get none.
  const bool timesHold = data.times && !data.times->values.empty();
  if (timesHold && data.times->values.size() != length) return {{}, mismatch("Time column")};
  for (size_t j = 0; j < data.velocities.size(); j++) {
    const size_t size = data.velocities[j].values.size();
    if (size != 0 && size != length) return {{}, mismatch(utils::Sprintf("Velocity column %d", ToInt(j + 1)))};
  }
  for (size_t j = 0; j < data.positions.size(); j++) {
    const size_t size = data.positions[j].values.size();
    if (size != 0 && size != length) return {{}, mismatch(utils::Sprintf("Position column %d", ToInt(j + 1)))};
  }

  const size_t series = std::max(data.positions.size(), data.velocities.size());
  const auto entry = [](const std::vector<dto::AsciiMeasurementSequence>& columns, size_t s, size_t i) {
    dto::nullable<dto::Measurement> m;
    // Gives null when the series has no such column or the column is empty, which the length
    // checks above let through.
    if (s < columns.size() && i < columns[s].values.size())
      m = dto::make_value<dto::Measurement>(MakeMeasurement(columns[s].values[i], columns[s].unit));
    return m;
  };
  PvtPartialItemList items;
  items.reserve(length);
  for (size_t i = 0; i < length; i++) {
    dto::AsciiPvtPartialPoint point;
    for (size_t s = 0; s < series; s++) {
      // Null entries are pushed too, so that an entry's place in the list stays its series number.
      // Two position columns and one velocity column give each point two positions, and a velocity
      // list whose second entry is null.
      point.positions.push_back(entry(data.positions, s, i));
      point.velocities.push_back(entry(data.velocities, s, i));
    }
    if (timesHold)
      point.time = dto::make_value<dto::Measurement>(MakeMeasurement(data.times->values[i], data.times->unit));
    // Rows without a flag keep it unset here, whereas untransposePoints fills in a default.
    if (data.relative && i < data.relative->size()) point.relative = (*data.relative)[i];
    auto item = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
    item->SetPvtPartialPoint(dto::make_value<dto::AsciiPvtPartialPoint>(std::move(point)));
    items.push_back(std::move(item));
  }
  return {std::move(items), nullptr};
}

std::pair<dto::AsciiPvtSequenceItem, errors::Err> convertPartialActionToSequenceItem(
    const dto::AsciiPvtPartialSequenceItem& item) {
  dto::AsciiPvtSequenceItem out;
  // Both the tag and its matching value are required. An action tag whose value is missing ends in
  // the same error as a partial point or an unknown tag.
  const std::string& tag = item.variantValueType;
  if (tag == "PvtCallAction" && item.pvtCallActionValue)
    out.SetPvtCallAction(item.pvtCallActionValue);
  else if (tag == "PvtSetDigitalOutputAction" && item.pvtSetDigitalOutputActionValue)
    out.SetPvtSetDigitalOutputAction(item.pvtSetDigitalOutputActionValue);
  else if (tag == "PvtSetAllDigitalOutputsAction" && item.pvtSetAllDigitalOutputsActionValue)
    out.SetPvtSetAllDigitalOutputsAction(item.pvtSetAllDigitalOutputsActionValue);
  else if (tag == "PvtSetAnalogOutputAction" && item.pvtSetAnalogOutputActionValue)
    out.SetPvtSetAnalogOutputAction(item.pvtSetAnalogOutputActionValue);
  else if (tag == "PvtSetAllAnalogOutputsAction" && item.pvtSetAllAnalogOutputsActionValue)
    out.SetPvtSetAllAnalogOutputsAction(item.pvtSetAllAnalogOutputsActionValue);
  else if (tag == "PvtCancelOutputScheduleAction" && item.pvtCancelOutputScheduleActionValue)
    out.SetPvtCancelOutputScheduleAction(item.pvtCancelOutputScheduleActionValue);
  else if (tag == "PvtCancelAllOutputsScheduleAction" && item.pvtCancelAllOutputsScheduleActionValue)
    out.SetPvtCancelAllOutputsScheduleAction(item.pvtCancelAllOutputsScheduleActionValue);
  else
    return {{}, errors::ErrInvalidArgument("Unknown partial sequence item variant type: " + tag)};
  return {std::move(out), nullptr};
}

std::pair<PvtItemList, errors::Err> combinePointsAndActions(PvtItemList points,
                                                            const std::vector<indexedAction>& actions) {
  // Without actions the list is handed back as it came, with no second list allocated.
  if (actions.empty()) return {std::move(points), nullptr};
  PvtItemList out;
  auto err = Combine(points, actions, out,
                     [](const indexedAction& a, dto::value_ptr<dto::AsciiPvtSequenceItem>& item) -> errors::Err {
                       // Actions are converted one at a time as their places are reached. The
                       // first failure ends the walk, and the caller gets an empty list with that
                       // error, not a partly filled one.
                       auto [converted, err] = convertPartialActionToSequenceItem(a.action);
                       if (err) return err;
                       item = dto::make_value<dto::AsciiPvtSequenceItem>(std::move(converted));
                       return nullptr;
                     });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

PvtPartialItemList combinePartialPointsAndActions(PvtPartialItemList points, const std::vector<indexedAction>& actions) {
  if (actions.empty()) return points;
  PvtPartialItemList out;
  (void)Combine(points, actions, out,
                [](const indexedAction& a, dto::value_ptr<dto::AsciiPvtPartialSequenceItem>& item) -> errors::Err {
                  // The action is already a partial item and goes in without conversion. This step
                  // cannot fail, which is why the result of Combine can be dropped.
                  item = dto::make_value<dto::AsciiPvtPartialSequenceItem>(a.action);
                  return nullptr;
                });
  return out;
}

}  // namespace stream
