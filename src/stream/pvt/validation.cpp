/*
 * Walks the items once, in order, and stops at the first failure. Points go through ValidatePoint,
 * which remembers the first point in an optional Reference owned by validatePvtSequenceData.
 * Actions are looked up by their variant tag in the table from Validators and checked alone, with
 * no regard to the points around them. An item carries its tag and its value in separate fields,
 * so each check first confirms that the value named by the tag is present.
 */
#include "stream/pvt/validation.h"

#include <map>
#include <string>

#include "utils/format.h"

namespace stream {
namespace {

using Item = dto::AsciiPvtSequenceItem;
using pvtValidateFunc = errors::Err (*)(const Item&, size_t);

// Indexes and counts are size_t, while the %d in the message formats takes an int.
int AsInt(size_t n) { return static_cast<int>(n); }

// A null measurement, a measurement without a unit and one with an empty unit all give the empty
// name, so ValidatePoint sees them as the same unit. A point without units is refused after a
// first point in mm, but accepted after a first point that had none.
std::string UnitOf(const dto::Measurement* m) { return m && m->unit ? *m->unit : std::string(); }

// A delay of zero or below counts as none.
bool HasDelay(const dto::value_ptr<dto::Measurement>& delay) { return delay && delay->value > 0; }

// A value that has no name in the enum is shown as its number, so the refusal still tells what was
// received.
std::string IoTypeName(dto::AsciiIoPortType type) {
  std::string_view name = dto::EnumName(type);
  if (name.empty()) return std::to_string(static_cast<int32_t>(type));
  return std::string(name);
}

// Gate of the two cancel checks: just the two output port types pass, so an input type or a number
// outside the enum is refused.
bool IsOutputType(dto::AsciiIoPortType type) {
  return type == dto::AsciiIoPortType::AnalogOutput || type == dto::AsciiIoPortType::DigitalOutput;
}

// Maps a variant tag to its check. PvtPoint has no entry because a point needs the Reference,
// which the common signature does not carry; validatePvtSequenceData handles it before the lookup.
// A new action type must be added here, or its items are refused as unknown. The map is built on
// the first call and stays on the heap, so no destructor runs on it at exit.
const std::map<std::string, pvtValidateFunc>& Validators() {
  static const std::map<std::string, pvtValidateFunc>& table = *new const std::map<std::string, pvtValidateFunc>{
      {"PvtCallAction", &validatePvtSequenceCallAction},
      {"PvtSetDigitalOutputAction", &validatePvtSequenceSetDigitalOutputAction},
      {"PvtSetAllDigitalOutputsAction", &validatePvtSequenceSetAllDigitalOutputsAction},
      {"PvtSetAnalogOutputAction", &validatePvtSequenceSetAnalogOutputAction},
      {"PvtSetAllAnalogOutputsAction", &validatePvtSequenceSetAllAnalogOutputsAction},
      {"PvtCancelOutputScheduleAction", &validatePvtSequenceCancelOutputScheduleAction},
      {"PvtCancelAllOutputsScheduleAction", &validatePvtSequenceCancelAllOutputsScheduleAction},
  };  // never freed
  return table;
}

// One text serves three cases: a null item (with an empty name), a tag that is not in the table,
// and a known tag whose value is null.
errors::Err UnknownItem(size_t i, const std::string& name) {
  return errors::ErrInvalidArgument(
      utils::Sprintf("Unknown PVT sequence item type at index %d: %s.", AsInt(i), name.c_str()));
}

// What the starting point fixes for every later point.
struct Reference {
  // Number of axes; both unit lists below have this length, entry s belonging to series s. The
  // units are copies, so they do not depend on the point they came from.
  size_t series = 0;
  std::string timeUnit;
  std::vector<std::string> positionUnits;
  std::vector<std::string> velocityUnits;
};

// An empty ref means that no point has been seen yet. The first point fills it and then runs
// through the same comparisons as later ones, which it passes trivially, so that the time rules
// further down cover it too. The order of the checks decides which text the host gets when a point
// breaks several rules.
errors::Err ValidatePoint(const dto::AsciiPvtPoint& point, size_t i, std::optional<Reference>& ref) {
  const size_t positions = point.positions.size();
  const size_t velocities = point.velocities.size();
  if (positions == 0)
    return errors::ErrInvalidArgument(utils::Sprintf("Point at index %d has no position values.", AsInt(i)));
  const bool starting = !ref.has_value();
  if (starting) {
    // Checked before the units are recorded, because the loop below reads velocities by the
    // position index.
    if (velocities != positions)
      return errors::ErrInvalidArgument(utils::Sprintf("Point at index %d has %d position values but %d velocity values.",
                                                       AsInt(i), AsInt(positions), AsInt(velocities)));
    Reference r;
    r.series = positions;
    r.timeUnit = UnitOf(point.time.get());
    for (size_t s = 0; s < positions; s++) {
      r.positionUnits.push_back(UnitOf(point.positions[s].get()));
      r.velocityUnits.push_back(UnitOf(point.velocities[s].get()));
    }
    ref = std::move(r);
  }
  const Reference& r = *ref;
  if (positions != r.series)
    return errors::ErrInvalidArgument(
        utils::Sprintf("Point at index %d has %d position values which is inconsistent with previous points which had %d.",
                       AsInt(i), AsInt(positions), AsInt(r.series)));
  // Must come before the unit loop, which indexes both lists up to the series count without
  // testing their length.
  if (velocities != r.series)
    return errors::ErrInvalidArgument(
        utils::Sprintf("Point at index %d has %d velocity values which is inconsistent with the expected %d series.",
                       AsInt(i), AsInt(velocities), AsInt(r.series)));
  if (UnitOf(point.time.get()) != r.timeUnit)
    return errors::ErrInvalidArgument(
        utils::Sprintf("All points must have the same time units. The units are different at index %d.", AsInt(i)));
  // A missing time counts as zero. The first point may therefore omit it, while a later point
  // without a time fails the zero check below.
  const double time = point.time ? point.time->value : 0;
  if (time == 0) {
    // Starting means the first point, not item 0: with an action at index 0 and the first point at
    // index 1, that point may still have time zero.
    if (!starting)
      return errors::ErrInvalidArgument("Only the first (starting) point in a sequence can have a time value of zero.");
    // Reached just for the first point. There is no earlier position that a relative one could be
    // counted from.
    if (point.relative)
      return errors::ErrInvalidArgument("A starting point with zero time must have an absolute position.");
  }
  for (size_t s = 0; s < r.series; s++) {
    if (UnitOf(point.positions[s].get()) != r.positionUnits[s])
      return errors::ErrInvalidArgument(utils::Sprintf(
          "All points in a series must have the same position units. Series %d differs at index %d.", AsInt(s), AsInt(i)));
    if (UnitOf(point.velocities[s].get()) != r.velocityUnits[s])
      return errors::ErrInvalidArgument(utils::Sprintf(
          "All points in a series must have the same velocity units. Series %d differs at index %d.", AsInt(s), AsInt(i)));
  }
  return nullptr;
}

}  // namespace

// Buffer numbers start at 1, so 0 and negative numbers are refused. No upper limit is tested here.
errors::Err validatePvtSequenceCallAction(const Item& item, size_t index) {
  const auto* action = item.pvtCallActionValue.get();
  if (!action) return UnknownItem(index, item.variantValueType);
  if (action->bufferNumber <= 0)
    return errors::ErrInvalidData(utils::Sprintf("PVT call at index %d buffer number is out of range: %d", AsInt(index),
                                                 action->bufferNumber));
  return nullptr;
}

// Channels are counted from 1. A future value is demanded when there is a positive delay; without
// one it is neither required nor refused.
errors::Err validatePvtSequenceSetDigitalOutputAction(const Item& item, size_t index) {
  const auto* action = item.pvtSetDigitalOutputActionValue.get();
  if (!action) return UnknownItem(index, item.variantValueType);
  if (action->channel <= 0)
    return errors::ErrInvalidArgument(utils::Sprintf(
        "PVT digital output action at index %d has an invalid channel number: %d.", AsInt(index), action->channel));
  if (HasDelay(action->delay) && !action->futureValue)
    return errors::ErrInvalidArgument(
        utils::Sprintf("PVT digital output action at index %d has a delay but no future value.", AsInt(index)));
  return nullptr;
}

errors::Err validatePvtSequenceSetAllDigitalOutputsAction(const Item& item, size_t index) {
  const auto* action = item.pvtSetAllDigitalOutputsActionValue.get();
  if (!action) return UnknownItem(index, item.variantValueType);
  // Keeps the length comparison below meaningful: two empty lists would otherwise count as a
  // match.
  if (action->values.empty())
    return errors::ErrInvalidArgument(
        utils::Sprintf("PVT digital port output action at index %d has no values.", AsInt(index)));
  // An absent list counts as length 0. As values is not empty here, a delayed action without
  // future values is a mismatch. With 4 values and a delay of 20, 4 future values are needed; with
  // a delay of 0, 2 of them or none would pass.
  const size_t future = action->futureValues ? action->futureValues->size() : 0;
  if (HasDelay(action->delay) && future != action->values.size())
    return errors::ErrInvalidArgument(utils::Sprintf(
        "PVT digital port output action at index %d has a delay but FutureValues length %d does not match Values "
        "length %d.",
        AsInt(index), AsInt(future), AsInt(action->values.size())));
  return nullptr;
}

// Same rules as for a single digital output. The value itself is not range checked.
errors::Err validatePvtSequenceSetAnalogOutputAction(const Item& item, size_t index) {
  const auto* action = item.pvtSetAnalogOutputActionValue.get();
  if (!action) return UnknownItem(index, item.variantValueType);
  if (action->channel <= 0)
    return errors::ErrInvalidArgument(utils::Sprintf(
        "PVT analog output action at index %d has an invalid channel number: %d.", AsInt(index), action->channel));
  if (HasDelay(action->delay) && !action->futureValue)
    return errors::ErrInvalidArgument(
        utils::Sprintf("PVT analog output action at index %d has a delay but no future value.", AsInt(index)));
  return nullptr;
}

errors::Err validatePvtSequenceSetAllAnalogOutputsAction(const Item& item, size_t index) {
  const auto* action = item.pvtSetAllAnalogOutputsActionValue.get();
  if (!action) return UnknownItem(index, item.variantValueType);
  if (action->values.empty())
    return errors::ErrInvalidArgument(
        utils::Sprintf("PVT analog port output action at index %d has no values.", AsInt(index)));
  // An absent list is length 0, as in the digital port check, so 2 values with a delay need
  // exactly 2 future values.
  const size_t future = action->futureValues ? action->futureValues->size() : 0;
  if (HasDelay(action->delay) && future != action->values.size())
    return errors::ErrInvalidArgument(utils::Sprintf(
        "PVT analog port output action at index %d has a delay but FutureValues length %d does not match Values "
        "length %d.",
        AsInt(index), AsInt(future), AsInt(action->values.size())));
  return nullptr;
}

// The type is tested before the channel, so an item wrong in both is reported for its type.
errors::Err validatePvtSequenceCancelOutputScheduleAction(const Item& item, size_t index) {
  const auto* action = item.pvtCancelOutputScheduleActionValue.get();
  if (!action) return UnknownItem(index, item.variantValueType);
  if (!IsOutputType(action->ioType))
    return errors::ErrInvalidArgument(utils::Sprintf("PVT cancel output action at index %d has an invalid I/O type: %s.",
                                                     AsInt(index), IoTypeName(action->ioType).c_str()));
  if (action->channel <= 0)
    return errors::ErrInvalidArgument(utils::Sprintf(
        "PVT cancel output action at index %d has an invalid channel number: %d.", AsInt(index), action->channel));
  return nullptr;
}

// Addresses a whole port type, so there is no channel to test.
errors::Err validatePvtSequenceCancelAllOutputsScheduleAction(const Item& item, size_t index) {
  const auto* action = item.pvtCancelAllOutputsScheduleActionValue.get();
  if (!action) return UnknownItem(index, item.variantValueType);
  if (!IsOutputType(action->ioType))
    return errors::ErrInvalidArgument(utils::Sprintf("PVT cancel all outputs action at index %d has an invalid I/O type: %s.",
                                                     AsInt(index), IoTypeName(action->ioType).c_str()));
  return nullptr;
}

// An empty list passes, and so does a list of actions alone, since nothing here asks for a point;
// a caller that needs one must test for it, as getBufferSequenceData does.
errors::Err validatePvtSequenceData(const PvtItems& items) {
  std::optional<Reference> ref;
  for (size_t i = 0; i < items.size(); i++) {
    const Item* item = items[i].get();
    if (!item) return UnknownItem(i, "");
    if (item->variantValueType == "PvtPoint") {
      // The tag says point but the value is null; without this test the next line would
      // dereference it.
      if (!item->pvtPointValue) return UnknownItem(i, item->variantValueType);
      if (auto err = ValidatePoint(*item->pvtPointValue, i, ref)) return err;
      continue;
    }
    const auto& table = Validators();
    auto it = table.find(item->variantValueType);
    if (it == table.end()) return UnknownItem(i, item->variantValueType);
    if (auto err = it->second(*item, i)) return err;
  }
  return nullptr;
}

}  // namespace stream
