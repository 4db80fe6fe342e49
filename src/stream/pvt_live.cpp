// Live PVT points: the live state made at setup, points turned into point
// commands (in base units when the device is identified, as given
// otherwise), the action queue with its velocity calculation from both
// neighbours, the handling of a queued entry the device refuses, and the
// check of a starting point against the axes' present positions.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "commands/building.h"
#include "commands/command_error.h"
#include "generated/protocol_tables.h"
#include "stream/pvt_live.h"
#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/number_format.h"

namespace stream {

namespace {

constexpr const char* kNotInitialized = "PVT stream is not initialized.";

// Sorts the errors for HandlePvtError. For the kinds listed, the queue is cut at the entry that
// failed and what lies before it is kept; any other kind empties the whole queue.
bool IsCutKind(dto::Errors kind) {
  switch (kind) {
    case dto::Errors::BadCommand:
    case dto::Errors::BadData:
    case dto::Errors::CommandFailed:
    case dto::Errors::DriverDisabled:
    case dto::Errors::InvalidArgument:
    case dto::Errors::InvalidOperation:
    case dto::Errors::RemoteMode:
      return true;
    default:
      return false;
  }
}

dto::Measurement ToMeasurement(double value, const std::optional<std::string>& unit) {
  dto::Measurement m;
  m.value = value;
  m.unit = unit;
  return m;
}

std::string PointUnitOf(const dto::Measurement& m) { return m.unit.value_or(""); }

// A host value in the base unit of its dimension, by the given table (a
// value without unit is native).
std::pair<commands::CommandArgImpl, errors::Err> ToBase(const ioc::CommandIssuingInfo& cii, const dto::Measurement& m,
                                                        const dimensionAndUnit& dim) {
  auto [arg, err] = commands::ConvertToBaseUnits(&cii, commands::CommandArgImpl(m.value, PointUnitOf(m)), dim.dimension);
  if (err) return {{}, err};
  // A finite host value can still overflow in the conversion, and NaN passes through it, so the
  // test is made on the converted value while the message shows the value as the host wrote it.
  if (!std::isfinite(arg.Value))
    return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                    "The value %s%s is not a finite number.", utils::FormatShortest(m.value).c_str(),
                    PointUnitOf(m).empty() ? "" : (" " + PointUnitOf(m)).c_str()))};
  return {arg, nullptr};
}

// The time of a point as the queue holds it: in the base unit in the
// identified regime, as the host gave it otherwise.
std::pair<streamArgImpl, errors::Err> PointTime(const pvtStream* state, const dto::Measurement& time) {
  // Axis index -1 with an empty setting name marks a value that belongs to no axis. nativePvtPoint
  // goes by the index when it chooses between the conversion of an axis setting and that of the
  // command's time parameter.
  if (!state || !state->identified) return {streamArgImpl(time.value, PointUnitOf(time), -1, ""), nullptr};
  auto [base, err] = ToBase(state->deviceCII, time, state->time);
  if (err) return {{}, err};
  return {streamArgImpl(base.Value, base.Unit, -1, ""), nullptr};
}

// The value slots of the device's point command: position, velocity and
// time. Without the device's commands (a device not identified) values
// are printed as they are, to 12 decimals, and checked against the 64-bit
// range.
struct PvtSlots {
  bool known = false;
  std::string type[3] = {"Int64", "Int64", "Int64"};
  int32_t decimals[3] = {0, 0, 0};

  // The number of decimals decides when a time counts as 0: with 0 decimals a native time of 0.3
  // is rounded to 0 and marks a starting point, while with 12 decimals it stays 0.3.
  int32_t TimeDecimals() const { return known ? decimals[2] : 12; }
};

// A failed lookup is not an error here. It leaves the slots as unknown, with the default types and
// 12 decimals for the time, which is how a device that is not identified is handled.
PvtSlots SlotsOf(ioc::DeviceManager& devices, const common::StreamTargetImpl& target) {
  PvtSlots slots;
  auto [device, err] = devices.GetUnidentifiedDeviceInfo({target.InterfaceID, target.Device});
  if (err || !device) return slots;
  std::shared_ptr<ioc::DeviceInfo> identified = device->GetIdentified();
  if (!identified || !identified->IsIdentified()) return slots;
  auto [cii, cerr] = identified->GetCommandIssuingInfo(0);
  if (cerr || !cii.CommandTree) return slots;
  auto [params, found] = cii.CommandTree->GetParamsInfo(PvtCommandTemplate());
  if (!found || params.size() < 4) return slots;
  slots.known = true;
  for (int k = 0; k < 3; k++) {
    // The command has four parameters: the one after the word pvt, then position, velocity and
    // time. The + 1 skips the first, so k = 0, 1, 2 reads parameters 1, 2, 3. A type without
    // information keeps its defaults.
    auto [info, terr] = generated::GetParamTypeInfoOrError(params[static_cast<size_t>(k) + 1].ParamType);
    if (terr) continue;
    slots.type[k] = info.Name;
    slots.decimals[k] = info.DecimalPlaces;
  }
  return slots;
}

// The time of a point as the device receives it: native, rounded to the
// decimals of its slot. Whether a point is a starting point, and whether
// any other point has a time at all, is decided on this value alone.
std::pair<double, errors::Err> WireTime(ioc::DeviceManager& devices, const common::StreamTargetImpl& target,
                                        const PvtSlots& slots, const streamArgImpl& time) {
  double value = time.Value;
  // A time without unit is already native and is only rounded. Parameter 3 of the template is the
  // time.
  if (!time.Unit.empty()) {
    auto [native, err] = devices.ConvertUnitForCommandArg({target.InterfaceID, target.Device, 0}, PvtCommandTemplate(),
                                                          3, time.Value, time.Unit, common::ConversionMode::ToNative);
    if (err) return {0, err};
    value = native;
  }
  return {utils::RoundNumber(value, slots.TimeDecimals()), nullptr};
}

// Whether two tables convert values of the contextual dimension alike.
bool SameConversion(const ioc::CommandIssuingInfo& then, const ioc::CommandIssuingInfo& now,
                    common::ContextualDimensionID dimension) {
  // The same table object needs no comparison of its entries.
  if (then.ConversionTable == now.ConversionTable) return true;
  if (!then.ConversionTable || !now.ConversionTable) return false;
  auto [a, aerr] = then.ConversionTable->GetConversionData(dimension);
  auto [b, berr] = now.ConversionTable->GetConversionData(dimension);
  // If neither table knows the dimension, nothing has changed; if just one of them does, the
  // conversions differ.
  if (aerr || berr) return aerr && berr;
  return a.dimension == b.dimension && a.conversionFunction == b.conversionFunction && a.scale == b.scale &&
         a.resolution == b.resolution && a.decimalPlaces == b.decimalPlaces;
}

}  // namespace

// The order of the question marks fixes the parameter numbers used elsewhere: 0 follows pvt, 1 is
// the position, 2 the velocity and 3 the time. SlotsOf, initPvtStream and the time conversions
// rely on these numbers, so a change to the words has to be carried over to them.
const std::vector<std::string>& PvtCommandTemplate() {
  static const auto* words =
      new std::vector<std::string>{"pvt", "?", "point", "abs", "p", "?", "v", "?", "t", "?"};
  return *words;
}

// ---- the live state ---------------------------------------------------------------------------

std::pair<std::shared_ptr<pvtStream>, errors::Err> streamManager::initPvtStream(
    const std::shared_ptr<ioc::DeviceInfo>& identified, const streamData& data, const Target& /*target*/) {
  // Setup ends in one of two regimes. With identified set, the state holds the conversion data of
  // each axis and of the time, and points are queued in base units. Without it the state stays
  // empty, and points are sent from the host's values, each with its velocities given.
  auto state = std::make_shared<pvtStream>();
  if (!identified || !identified->IsIdentified()) return {state, nullptr};
  // The device's own commands tell whether it has PVT at all, whatever its
  // axes can convert.
  auto [deviceCII, derr] = identified->GetCommandIssuingInfo(0);
  if (derr) return {nullptr, derr};
  std::vector<common::ParamInfo> params;
  bool found = false;
  if (deviceCII.CommandTree) std::tie(params, found) = deviceCII.CommandTree->GetParamsInfo(PvtCommandTemplate());
  if (!found || params.size() < 4) return {nullptr, errors::ErrNotSupported("PVT is not supported on this device.")};

  // Each pass adds one entry to axisCIIs, position and velocity together, so the three lists share
  // the axis index. newPvtPointBaseUnits and checkPvtConversions read them by that index.
  for (const streamAxis& axis : data.axes) {
    auto [cii, cerr] = identified->GetCommandIssuingInfo(axis.primaryAxisNumber);
    if (cerr) return {nullptr, cerr};
    dimensionAndUnit units[2];
    const char* settings[2] = {"pos", "maxspeed"};
    for (int k = 0; k < 2; k++) {
      auto [info, ierr] = commands::GetSettingInfo(&cii, settings[k]);
      if (ierr) {
        // An axis without position or speed conversions: the sequence
        // keeps the host's values and units as given.
        if (ierr->Type() == dto::Errors::ConversionFailed) return {std::make_shared<pvtStream>(), nullptr};
        return {nullptr, ierr};
      }
      // An axis without a table is treated like one without conversions. A fresh state is
      // returned, so that entries already made for earlier axes do not remain in a state that is
      // not identified.
      if (!cii.ConversionTable)
        return {std::make_shared<pvtStream>(), nullptr};
      auto [base, berr] = cii.ConversionTable->GetBaseUnits(info.ContextualDimensionID);
      if (berr) return {nullptr, berr};
      units[k] = {info.ContextualDimensionID, base};
    }
    state->axisCIIs.push_back(cii);
    state->position.push_back(units[0]);
    state->velocity.push_back(units[1]);
  }
  const common::ContextualDimensionID timeDimension = params[3].ContextualDimensionID;
  if (!deviceCII.ConversionTable)
    return {nullptr, errors::ErrConversionFailed("The device has no conversion for the time of PVT points.")};
  auto [timeBase, terr] = deviceCII.ConversionTable->GetBaseUnits(timeDimension);
  if (terr) return {nullptr, terr};
  // The flag is set only after every lookup has succeeded, so an identified state is complete for
  // all axes and for the time.
  state->identified = true;
  state->deviceCII = std::move(deviceCII);
  state->time = {timeDimension, timeBase};
  return {state, nullptr};
}

// Puts the axes' present position into the queue as a point already sent, with zero velocity and
// time. It gives the first absolute point a predecessor: with an axis at 1000 and a first point at
// 1500 in the same unit, the distance used for its velocity is 500.
errors::Err streamManager::populatePvtActionBufferFromPosition(stream& rec, const Target& target) {
  auto [positions, err] = getStreamAxisSetting(rec, target, "pos", true);
  for (size_t i = 0; !err && i < positions.size(); i++)
    if (!std::isfinite(positions[i]))
      err = errors::ErrPvtSetupFailed(utils::Sprintf(
          "The present position of axis %d could not be read (the device answered NA), so the PVT sequence has no "
          "previous point for its first point.",
          rec.data.axes[i].primaryAxisNumber));
  if (!err) {
    pvtPointFields fields;
    for (double p : positions) {
      // An empty unit marks the value as native, so newPvtPointBaseUnits converts the device's own
      // reading to base units like any other point.
      fields.positions.push_back(ToMeasurement(p, std::nullopt));
      fields.velocities.push_back(ToMeasurement(0, std::nullopt));
    }
    fields.time = ToMeasurement(0, std::nullopt);
    auto [point, perr] = newPvtPointBaseUnits(*rec.pvtData, fields);
    if (!perr) {
      pvtBufferedAction seeded;
      // The flag keeps the flush from sending this point. Push honours it only while nothing
      // unsent is queued, so the seed has to come before the first real entry.
      seeded.sent = true;
      seeded.computed.assign(point.velocity.size(), false);
      seeded.point = std::move(point);
      rec.pvtData->Queue(std::move(seeded));
      return nullptr;
    }
    err = perr;
  }
  // The setup is undone, so that a failed setup leaves nothing set up.
  auto [reply, derr] = streamRequest(target, "setup disable");
  // If the device could not be disabled, the record is left as it is, because the sequence is
  // still set up there. It is reset only after the device has confirmed.
  if (derr) {
    return errors::AddToMessagef(err, "Disabling the PVT sequence again failed too, so it stays set up: %s",
                                 derr->Message().c_str());
  }
  rec.setupWithData({});
  return errors::AddToMessage(err, "The PVT sequence was disabled again.");
}

// Queued values were converted with the tables stored at setup, but are turned into native units
// with the tables in force when they are sent. If the two differ, the same number would mean
// another place or speed, so the sequence is refused until it is set up anew.
errors::Err streamManager::checkPvtConversions(const Target& target, stream& rec) {
  if (!rec.pvtData || !rec.pvtData->identified) return nullptr;
  pvtStream& state = *rec.pvtData;
  auto [device, err] = devices_.GetIdentifiedDeviceInfo({target.InterfaceID, target.Device});
  if (err) return err;
  std::string changed;
  // The loop stops at the first axis whose position or velocity conversion differs, and the
  // message names that axis.
  for (size_t i = 0; i < state.axisCIIs.size() && i < rec.data.axes.size() && changed.empty(); i++) {
    const int32_t axis = rec.data.axes[i].primaryAxisNumber;
    auto [now, cerr] = device->GetCommandIssuingInfo(axis);
    if (cerr) return cerr;
    if (!SameConversion(state.axisCIIs[i], now, state.position[i].dimension) ||
        !SameConversion(state.axisCIIs[i], now, state.velocity[i].dimension))
      changed = utils::Sprintf("device axis %d", axis);
  }
  // The time is converted with the device's own table, which is compared only when no axis has
  // changed.
  if (changed.empty()) {
    auto [now, cerr] = device->GetCommandIssuingInfo(0);
    if (cerr) return cerr;
    if (!SameConversion(state.deviceCII, now, state.time.dimension)) changed = "the device";
  }
  if (changed.empty()) return nullptr;
  // Unsent entries hold values in terms of the old tables and cannot be used any more, so they go
  // before the refusal is returned.
  const size_t dropped = state.DropUnsent();
  auto refused = errors::ErrInvalidOperation(utils::Sprintf(
      "The unit conversions of %s changed since the PVT sequence was set up. Set up the PVT sequence again.",
      changed.c_str()));
  if (dropped > 0)
    refused = errors::AddToMessagef(refused, "The %zu actions it still held unsent were discarded.", dropped);
  return refused;
}

// ---- points -------------------------------------------------------------------------------------

std::pair<pvtPoint, errors::Err> streamManager::newPvtPointBaseUnits(const pvtStream& state,
                                                                     const pvtPointFields& fields) {
  // The velocities may be left out altogether, which means that all are to be computed, or there
  // must be one entry per axis, in which single ones may be empty. Any other count is refused, as
  // it could not be matched to the axes.
  const size_t axes = state.position.size();
  if (!fields.velocities.empty() && fields.velocities.size() != axes)
    return {{}, errors::ErrInvalidArgument("The number of velocities is not equal to the number of axes.")};
  if (fields.positions.size() != axes)
    return {{}, errors::ErrInvalidArgument("The number of positions is not equal to the number of axes.")};
  pvtPoint point;
  point.abs = !fields.relative;
  for (size_t i = 0; i < axes; i++) {
    auto [pos, err] = ToBase(state.axisCIIs[i], fields.positions[i], state.position[i]);
    if (err) return {{}, err};
    point.position.emplace_back(pos.Value, pos.Unit, static_cast<int32_t>(i), "pos");
    if (!fields.velocities.empty() && fields.velocities[i]) {
      auto [vel, verr] = ToBase(state.axisCIIs[i], *fields.velocities[i], state.velocity[i]);
      if (verr) return {{}, verr};
      point.velocity.emplace_back(streamArgImpl(vel.Value, vel.Unit, static_cast<int32_t>(i), "maxspeed"));
    } else {
      // The empty entry keeps the velocity list as long as the position list, which the loops over
      // the axes in the queue depend on.
      point.velocity.emplace_back(std::nullopt);
    }
  }
  auto [time, terr] = PointTime(&state, fields.time);
  if (terr) return {{}, terr};
  point.time = std::move(time);
  return {std::move(point), nullptr};
}

std::pair<pvtPoint, errors::Err> streamManager::newPvtPoint(const stream& rec, const pvtPointFields& fields) {
  // An empty list counts as incomplete too. There is no calculation in this regime, so one missing
  // velocity is enough to refuse the point.
  bool complete = !fields.velocities.empty();
  for (const auto& v : fields.velocities) complete = complete && v.has_value();
  if (!complete)
    return {{}, errors::ErrInvalidArgument(
                    "Stream was set up on non-identified device. Velocity calculation is not available.")};
  if (fields.velocities.size() != static_cast<size_t>(rec.data.axesCount))
    return {{}, errors::ErrInvalidArgument("The number of velocities is not equal to the number of axes.")};
  pvtPoint point;
  point.abs = !fields.relative;
  for (size_t i = 0; i < fields.positions.size(); i++) {
    point.position.emplace_back(fields.positions[i].value, PointUnitOf(fields.positions[i]), static_cast<int32_t>(i),
                                "pos");
    point.velocity.emplace_back(streamArgImpl(fields.velocities[i]->value, PointUnitOf(*fields.velocities[i]),
                                              static_cast<int32_t>(i), "maxspeed"));
  }
  // With a null state PointTime only wraps the value and its unit and cannot fail, so its error
  // needs no look.
  point.time = PointTime(nullptr, fields.time).first;
  return {std::move(point), nullptr};
}

// Returns a converted copy and leaves the given point alone, since the queue goes on using base
// units for its calculations. Callers use it in two ways: to get the values for sending, and to
// test a point before it is queued.
std::pair<pvtPoint, errors::Err> streamManager::nativePvtPoint(const Target& target, stream& rec,
                                                               const pvtPoint& point) {
  const PvtSlots slots = SlotsOf(devices_, target);
  auto native = [&](const streamArgImpl& arg, const std::string& type, int32_t dp,
                    const char* what) -> std::pair<streamArgImpl, errors::Err> {
    double value = arg.Value;
    // No unit means that the value is native already. With a unit, positions and velocities are
    // converted by the setting of their own axis, which can differ from axis to axis.
    if (!arg.Unit.empty()) {
      std::pair<double, errors::Err> converted;
      if (arg.axisIndex >= 0) {
        if (auto err = rec.checkAxisIndex(arg.axisIndex)) return {{}, err};
        const int32_t axis = rec.data.axes[static_cast<size_t>(arg.axisIndex)].primaryAxisNumber;
        converted = devices_.ConvertUnitSetting({target.InterfaceID, target.Device, axis}, arg.settingName, arg.Value,
                                                arg.Unit, common::ConversionMode::ToNative);
      } else {
        converted = devices_.ConvertUnitForCommandArg({target.InterfaceID, target.Device, 0}, PvtCommandTemplate(), 3,
                                                      arg.Value, arg.Unit, common::ConversionMode::ToNative);
      }
      if (converted.second) return {{}, converted.second};
      value = converted.first;
    }
    // The range is tested on the rounded value, as rounding can carry a value over the limit of
    // its type. The value returned is not rounded.
    if (!commands::FitsNativeType(utils::RoundNumber(value, dp), type)) {
      std::string axisText = arg.axisIndex >= 0 ? utils::Sprintf(" of axis %d", arg.axisIndex + 1) : "";
      return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                      "The %s%s of the PVT point is %s in native units, which the device cannot take: it must be a "
                      "finite number within the range of its %s parameter.",
                      what, axisText.c_str(), utils::FormatShortest(value).c_str(), type.c_str()))};
    }
    return {streamArgImpl(value, "", arg.axisIndex, arg.settingName), nullptr};
  };
  pvtPoint out;
  out.abs = point.abs;
  for (const streamArgImpl& p : point.position) {
    auto [v, err] = native(p, slots.type[0], slots.decimals[0], "position");
    if (err) return {{}, err};
    out.position.push_back(std::move(v));
  }
  for (const auto& vel : point.velocity) {
    if (!vel) {
      // A velocity still to be computed passes as empty, so a waiting point can have its other
      // values checked. sendPvtPoint refuses a point that still has such a gap.
      out.velocity.emplace_back(std::nullopt);
      continue;
    }
    auto [v, err] = native(*vel, slots.type[1], slots.decimals[1], "velocity");
    if (err) return {{}, err};
    out.velocity.emplace_back(std::move(v));
  }
  // The time is made native and rounded first, then passed on without a unit so that it is not
  // converted a second time. The test against 0 and the command both use this rounded value.
  auto [wire, werr] = WireTime(devices_, target, slots, point.time);
  if (werr) return {{}, werr};
  auto [t, terr] = native(streamArgImpl(wire, "", -1, ""), slots.type[2], slots.decimals[2], "time");
  if (terr) return {{}, terr};
  // Only a starting point, which is never sent, has no time.
  if (!(t.Value > 0)) {
    // Only the message needs the time before rounding. A native time of 0.3 in a slot with 0
    // decimals is reported as 0.3 given and 0 taken, which explains the refusal.
    double given = point.time.Value;
    if (!point.time.Unit.empty())
      given = devices_
                  .ConvertUnitForCommandArg({target.InterfaceID, target.Device, 0}, PvtCommandTemplate(), 3,
                                            point.time.Value, point.time.Unit, common::ConversionMode::ToNative)
                  .first;
    // Adding 0.0 to the rounded time turns a negative zero, as rounding -0.2 can give, into a
    // plain 0 for the text.
    return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                    "The time of the PVT point is %s in native units, which the device takes as %s: a point that is "
                    "not a starting point must have a time greater than 0.",
                    utils::FormatTrimmed(given).c_str(), utils::FormatFixed(t.Value + 0.0, slots.TimeDecimals()).c_str()))};
  }
  out.time = std::move(t);
  return {std::move(out), nullptr};
}

// Builds the words and the values side by side, one question mark for each value in the same
// order. An absolute point on two axes gives point abs p ? ? v ? ? t ? with five values. The
// caller passes native values.
errors::Err streamManager::sendPvtPoint(const Target& target, stream& rec, const pvtPoint& point, bool* accepted) {
  // Cleared first, so that an error before the request reaches the device is reported as not
  // accepted.
  if (accepted) *accepted = false;
  std::vector<std::string> templ{"point", point.abs ? "abs" : "rel", "p"};
  std::vector<streamArgImpl> args;
  for (const streamArgImpl& p : point.position) {
    templ.push_back("?");
    args.push_back(p);
  }
  templ.push_back("v");
  for (const auto& v : point.velocity) {
    if (!v) return errors::ErrInternal("A PVT point was to be sent before its velocities were known.");
    templ.push_back("?");
    args.push_back(*v);
  }
  templ.push_back("t");
  templ.push_back("?");
  args.push_back(point.time);
  auto [body, err] = buildStreamCommand(target, rec, templ, args);
  if (err) return err;
  auto [reply, serr] = streamActionRequest(target, rec, body, accepted);
  return serr;
}

// ---- the action queue ---------------------------------------------------------------------------

namespace {

const pvtPoint* FindPreviousPoint(const pvtStream& state, size_t index) {
  const size_t at = state.actionBuffer.PreviousPoint(index);
  return at == pvtActionQueue::npos ? nullptr : &*state.actionBuffer[at].point;
}

// Fills the missing velocities of a point with the mean of the average speeds before and after it.
// For absolute positions 0, 10 and 40, with times 2 and 3 on the last two points, the speeds are
// 10/2 = 5 and 30/3 = 10, so the middle point gets 7.5. False without an error means that the
// following point has not been queued yet.
std::pair<bool, errors::Err> CalculatePointVelocities(pvtStream& state, size_t index) {
  pvtBufferedAction& entry = state.actionBuffer[index];
  pvtPoint& p1 = *entry.point;
  const size_t axes = p1.position.size();
  std::vector<double> d1(axes), d2(axes);
  // The position of a relative point is itself the distance from its predecessor, so no previous
  // point is needed.
  if (!p1.abs) {
    for (size_t i = 0; i < axes; i++) d1[i] = p1.position[i].Value;
  } else {
    const pvtPoint* p0 = FindPreviousPoint(state, index);
    if (!p0)
      return {false, errors::ErrInvalidArgument("The first submitted absolute point must have defined velocity.")};
    if (!p0->abs)
      return {false, errors::ErrInvalidOperation(
                         "Cannot calculate velocity of an absolute point because the previous point is relative.")};
    if (p0->position.size() != axes) return {false, errors::ErrInternal("PVT points differ in their axes.")};
    for (size_t i = 0; i < axes; i++) d1[i] = p1.position[i].Value - p0->position[i].Value;
  }
  // The previous point is examined before the next one is looked for, so a point whose velocity
  // can never be computed fails at once instead of waiting for a successor.
  const size_t next = state.actionBuffer.NextPoint(index);
  if (next == pvtActionQueue::npos) return {false, nullptr};
  const pvtPoint* p2 = &*state.actionBuffer[next].point;
  if (p2->position.size() != axes) return {false, errors::ErrInternal("PVT points differ in their axes.")};
  // A relative successor gives its distance directly, after an absolute point as well as after a
  // relative one. An absolute successor needs an absolute point before it to measure from.
  if (!p2->abs) {
    for (size_t i = 0; i < axes; i++) d2[i] = p2->position[i].Value;
  } else {
    if (!p1.abs)
      return {false, errors::ErrInvalidOperation(
                         "Cannot calculate velocity of the previous relative point because the current point is "
                         "absolute.")};
    for (size_t i = 0; i < axes; i++) d2[i] = p2->position[i].Value - p1.position[i].Value;
  }
  const double t1 = p1.time.Value, t2 = p2->time.Value;
  // Both times are divisors below. The time before the previous point plays no part, so a starting
  // point or the seeded position may stand there with time 0.
  if (t1 == 0 || t2 == 0)
    return {false, errors::ErrInvalidArgument("Cannot calculate velocity for points with zero time.")};
  entry.computed.resize(axes, false);
  for (size_t i = 0; i < axes; i++) {
    // A velocity the host gave is kept. Only the gaps are filled, and the flag set with each lets
    // RefuseComputedPoint empty exactly those again.
    if (p1.velocity[i]) continue;
    const double v = 0.5 * (d1[i] / t1 + d2[i] / t2);
    p1.velocity[i] = streamArgImpl(v, state.velocity[i].baseUnit, static_cast<int32_t>(i), "maxspeed");
    entry.computed[i] = true;
  }
  return {true, nullptr};
}

// Cuts the queue after an entry that the device did not accept. With five entries and a failure at
// index 2, entries 0 and 1 stay, and the message counts the two that followed the failed one.
errors::Err HandlePvtError(pvtStream& state, size_t index, errors::Err err) {
  auto& queue = state.actionBuffer;
  if (err && IsCutKind(err->Type()) && index < queue.Size()) {
    const size_t after = queue.Size() - index - 1;
    queue.Truncate(index);
    if (after > 0)
      err = errors::AddToMessage(err, utils::Sprintf("The error was partially or completely caused by previously "
                                                     "submitted PVT action. The action itself and %zu actions "
                                                     "submitted afterward were discarded.",
                                                     after));
    return err;
  }
  // For other errors, such as a lost connection, not even the sent points are kept. A later
  // absolute point without velocities then has no predecessor and is refused.
  queue.Truncate(0);
  return err;
}

// A point whose computed velocities cannot be sent: the velocities go back
// to waiting, and the point that completed them (and whatever was queued
// behind it) is refused, so the queue is as it was before that point came.
errors::Err RefuseComputedPoint(pvtStream& state, size_t index, errors::Err err) {
  auto& queue = state.actionBuffer;
  pvtBufferedAction& entry = queue[index];
  for (size_t i = 0; i < entry.computed.size(); i++)
    if (entry.computed[i]) {
      entry.point->velocity[i].reset();
      entry.computed[i] = false;
    }
  // Actions between the waiting point and the next one stay queued. For point, call, point, call
  // with index 0, next is 2: two entries are dropped, and the message counts one action besides
  // the refused point.
  size_t next = queue.NextPoint(index);
  // Without a following point the cut is placed at the end of the queue and removes nothing.
  if (next == pvtActionQueue::npos) next = queue.Size();
  const size_t dropped = queue.Size() - next;
  queue.Truncate(next);
  return errors::AddToMessage(err, utils::Sprintf("The velocity was calculated for a queued point from the point "
                                                 "submitted after it; that point and %zu actions submitted "
                                                 "afterward were discarded.",
                                                 dropped > 0 ? dropped - 1 : 0));
}

// An entry the device accepted, whose send still failed in a check made
// after it (a fault the device reports, or a refused read of its
// warnings): it ran, so it stays sent, the previous point of the next
// calculation when it is a point. What was queued behind it is dropped, so
// that nothing goes out after the error as if it had been accepted.
errors::Err KeepAcceptedEntry(pvtStream& state, size_t index, errors::Err err) {
  auto& queue = state.actionBuffer;
  const size_t after = queue.Size() - index - 1;
  // The order matters: what follows is cut off, the entry is marked as sent, and only then is the
  // front trimmed, because Trim goes by the count of sent entries.
  queue.Truncate(index + 1);
  queue.MarkSent(index);
  // An entry with this flag ends the history, so it is dropped together with everything before it,
  // as the flush does after a normal send.
  if (queue[index].resetBuffer) queue.DropFront(index + 1);
  queue.Trim();
  if (after > 0)
    err = errors::AddToMessagef(err,
                                "The error followed a PVT action the device accepted, which stays sent; the %zu "
                                "actions submitted after it were discarded.",
                                after);
  return err;
}

}  // namespace

// ---- the queue ----------------------------------------------------------------------------------

void pvtActionQueue::Push(pvtBufferedAction entry) {
  // Sent entries form an unbroken run at the front, and sent_ is its length. An entry marked as
  // sent behind an unsent one would break that run, so its flag is cleared.
  const bool sent = entry.sent && !HasUnsent();
  entry.sent = sent;
  // points_ holds running numbers, not positions in the queue: base_ is the number of the front
  // entry. Dropping entries from the front therefore does not renumber the points behind them.
  if (entry.point) points_.push_back(base_ + entries_.size());
  entries_.push_back(std::move(entry));
  if (sent) sent_++;
}

void pvtActionQueue::MarkSent(size_t index) {
  // Only the first unsent entry can be marked, which keeps the sent run unbroken. Any other index
  // is ignored.
  if (index != sent_ || index >= entries_.size()) return;
  entries_[index].sent = true;
  sent_++;
}

size_t pvtActionQueue::NextPoint(size_t index) const {
  // The numbers in points_ ascend, so a binary search will do. With base_ at 10 and points 10 and
  // 13, the point after index 0 is number 13, which is index 3. The search is strict: the point at
  // the index itself is not returned.
  auto it = std::upper_bound(points_.begin(), points_.end(), base_ + index);
  return it == points_.end() ? npos : *it - base_;
}

size_t pvtActionQueue::PreviousPoint(size_t index) const {
  // This search is strict as well, so a point is never found as its own predecessor. The index may
  // equal the queue's size, or sent_ as in Trim.
  auto it = std::lower_bound(points_.begin(), points_.end(), base_ + index);
  return it == points_.begin() ? npos : *std::prev(it) - base_;
}

void pvtActionQueue::DropFront(size_t count) {
  count = std::min(count, entries_.size());
  for (size_t k = 0; k < count; k++) entries_.pop_front();
  // Moving base_ by the dropped count keeps the numbers in points_ valid for the entries left.
  // Every index a caller holds, however, now points count places too far.
  base_ += count;
  while (!points_.empty() && points_.front() < base_) points_.pop_front();
  sent_ -= std::min(sent_, count);
}

void pvtActionQueue::Truncate(size_t count) {
  while (entries_.size() > count) entries_.pop_back();
  while (!points_.empty() && points_.back() >= base_ + entries_.size()) points_.pop_back();
  // Cutting into the sent run shortens it as well. base_ stays, since the front has not moved.
  sent_ = std::min(sent_, entries_.size());
}

void pvtActionQueue::Trim() {
  // Of all that was sent, only the last point is still needed, as the predecessor for the next
  // velocity. Without this trim a long sequence would keep its whole history.
  const size_t last = PreviousPoint(sent_);
  if (last == npos) {
    DropFront(sent_);
    return;
  }
  // The last sent point moves to the place just before the first unsent
  // entry; everything sent before that place is dropped.
  if (last + 1 < sent_) entries_[sent_ - 1] = std::move(entries_[last]);
  // Traced with base_ 10, entries point, call, call, point, three of them sent: the first point
  // moves to index 2, its number 10 is erased, two entries are dropped, and base_ becomes 12,
  // which is the point's new number. The erase is also needed when the point does not move, or the
  // push below would list it twice.
  points_.erase(std::lower_bound(points_.begin(), points_.end(), base_ + last));
  DropFront(sent_ - 1);
  points_.push_front(base_);
}

errors::Err pvtStream::RoomFor(size_t more) const {
  // With nothing unsent there is no limit to apply. Otherwise the entries already waiting and the
  // new ones together may reach kMaxWaiting but not pass it.
  if (!HasUnsent() || Waiting() + more <= kMaxWaiting) return nullptr;
  return errors::ErrInvalidOperation(utils::Sprintf(
      "The PVT sequence cannot hold more than %zu actions behind a point that waits for the next point to compute "
      "its velocity. Submit the next point, or give the waiting point its velocities.",
      kMaxWaiting));
}

// Sends the queue in order until it is empty of unsent entries or reaches a point whose velocity
// cannot be computed yet. Stopping there is a success. The caller holds the stream's lock.
errors::Err streamManager::flushPvtBuffer(const Target& target, stream& rec) {
  if (!rec.pvtData) return errors::ErrPvtSetupFailed(kNotInitialized);
  // This comes before the first send, so a changed conversion stops the flush with nothing sent.
  if (auto cerr = checkPvtConversions(target, rec)) return cerr;
  // A send that finds the sequence disabled by the device resets the record
  // and drops its state; the walk keeps the state it started with alive.
  const std::shared_ptr<pvtStream> keep = rec.pvtData;
  pvtStream& state = *keep;
  auto& queue = state.actionBuffer;
  // Everything before the first unsent entry has gone.
  size_t i = queue.FirstUnsent();
  while (i < queue.Size()) {
    bool accepted = false;
    if (!queue[i].point) {
      auto [reply, err] = streamActionRequest(target, rec, queue[i].command, &accepted);
      // An accepted entry has run on the device and must stay as history, while a refused one is
      // cut out of the queue. The same choice is made for points below.
      if (err) return accepted ? KeepAcceptedEntry(state, i, err) : HandlePvtError(state, i, err);
    } else {
      bool waiting = false;
      for (const auto& v : queue[i].point->velocity) waiting = waiting || !v;
      if (waiting) {
        auto [computed, err] = CalculatePointVelocities(state, i);
        if (err) return HandlePvtError(state, i, err);
        // Entries behind a waiting point may be complete, but sending them now would put them
        // ahead of it.
        if (!computed) break;
      }
      // A starting point is where the axes are already: it is not sent.
      if (!queue[i].startingPoint) {
        auto [native, nerr] = nativePvtPoint(target, rec, *queue[i].point);
        if (nerr) {
          bool anyComputed = false;
          // If a velocity was computed, the point that supplied it may be the cause, so that point
          // is refused and this one waits again. If all values came from the host, the point
          // itself is at fault.
          for (bool c : queue[i].computed) anyComputed = anyComputed || c;
          return anyComputed ? RefuseComputedPoint(state, i, nerr) : HandlePvtError(state, i, nerr);
        }
        if (auto err = sendPvtPoint(target, rec, native, &accepted))
          return accepted ? KeepAcceptedEntry(state, i, err) : HandlePvtError(state, i, err);
      }
    }
    // A starting point is marked too, although it was not sent, so it serves as the previous point
    // of the next calculation.
    queue.MarkSent(i);
    if (queue[i].resetBuffer) {
      // The entry and all before it go, so the next entry is at the front and the walk goes on
      // from index 0. An absolute point without velocities that follows has no predecessor left.
      queue.DropFront(i + 1);
      i = 0;
      continue;
    }
    i++;
  }
  // Reached both when all has been sent and when a point waits; the error paths above return
  // before it.
  queue.Trim();
  return nullptr;
}

// ---- the starting point -------------------------------------------------------------------------

std::pair<std::shared_ptr<pvtStream>, errors::Err> streamManager::checkStartPosition(const Target& target,
                                                                                      const pvtPointFields& fields) {
  // Has three results: an error for a starting point that cannot be used, null without an error
  // for an ordinary point, and the checked live state for a confirmed starting point. The caller
  // passes that state to SameStartState once it holds the lock.
  auto [rec, err] = getStream(target, false);
  if (err) return {nullptr, err};
  // What the last setup recorded is copied out, so that no lock of the
  // record is held while the device answers; the live state is kept alive.
  std::shared_ptr<pvtStream> checked;
  std::vector<streamAxis> axes;
  StreamMode mode = StreamMode::Disabled;
  // Without a record the list of axes stays empty and the mode stays disabled. An ordinary point
  // then still returns null here, and the caller reports the missing stream.
  if (rec) {
    std::lock_guard<std::mutex> hold(rec->dataLock);
    checked = rec->pvtData;
    axes = rec->data.axes;
    mode = rec->data.mode;
  }
  // A point whose time the device receives as 0 is a starting point; any
  // other time, NaN included, is an ordinary point with the ordinary
  // checks. A time that cannot be converted is left to those checks too.
  auto [time, terr] = PointTime(checked.get(), fields.time);
  if (terr) return {nullptr, nullptr};
  auto [wire, werr] = WireTime(devices_, target, SlotsOf(devices_, target), time);
  // The comparison with 0 can be exact, because WireTime has already rounded the time to the
  // decimals of its slot.
  if (werr || wire != 0) return {nullptr, nullptr};
  if (fields.relative) return {nullptr, errors::ErrInvalidArgument("Starting point cannot have relative positions.")};
  for (const auto& v : fields.velocities)
    if (v && v->value != 0) return {nullptr, errors::ErrInvalidArgument("Starting point velocity must be zero.")};
  if (!checked) return {nullptr, errors::ErrPvtSetupFailed(kNotInitialized)};
  if (mode != StreamMode::Live)
    return {nullptr, errors::ErrPvtMode("Starting points can only be specified in live streams.")};
  auto [present, perr] = readStreamAxisSetting(axes, target, "pos", true);
  if (perr) return {nullptr, perr};
  // The loop below reads one present position for each position given, so there must not be more
  // given than read.
  if (fields.positions.size() > present.size())
    return {nullptr, errors::ErrInvalidOperation(utils::Sprintf("Device has %zu axes, but first point has %zu positions.",
                                                                present.size(), fields.positions.size()))};
  const pvtStream& state = *checked;
  for (size_t i = 0; i < fields.positions.size(); i++) {
    const dto::Measurement& m = fields.positions[i];
    const std::string unit = PointUnitOf(m);
    // A position with a unit needs the conversion data of its axis from setup. One without a unit
    // is native and can be compared on any device.
    const bool convertible = state.identified && i < state.axisCIIs.size();
    double value = m.value;
    if (!unit.empty()) {
      if (!convertible)
        return {nullptr, errors::ErrInvalidArgument(utils::Sprintf(
                           "Cannot convert position units because axis %zu is not identified.", i + 1))};
      auto [native, cerr] =
          commands::ConvertUnitSetting(&state.axisCIIs[i], "pos", m.value, unit, common::ConversionMode::ToNative);
      if (cerr) return {nullptr, cerr};
      value = native;
    }
    if (!std::isfinite(value))
      return {nullptr, errors::ErrInvalidArgument(utils::Sprintf("Starting position of axis %zu is not a finite number.",
                                                               i + 1))};
    // The expected position is rounded to a whole native unit and may then be off by at most 0.5.
    // A converted 1000.3 becomes 1000: an axis at 1000 passes and one at 1001 does not.
    const double expected = std::round(value);
    // An axis without a position ("NA") is not at any position.
    if (!(std::abs(present[i] - expected) <= 0.5))
      return {nullptr, errors::ErrInvalidArgument(utils::Sprintf(
                         "Device axis %zu is not at the expected starting position. Expected: %.3f, actual: %.3f (in "
                         "device units).",
                         i + 1, expected, present[i]))};
  }
  return {checked, nullptr};
}

errors::Err streamManager::SameStartState(const stream& rec, const std::shared_ptr<pvtStream>& checked) {
  // Comparing the pointers is enough. The caller still holds the checked state, so its memory
  // cannot be reused for a new state that would then look the same.
  if (!checked || rec.pvtData == checked) return nullptr;
  return errors::ErrInvalidOperation(
      "The PVT sequence was set up again while its starting point was checked. Submit the starting point again.");
}

// ---- "device/stream_point" ------------------------------------------------------------------------

errors::Err streamManager::point(const dto::PvtPointRequest& request) {
  const Target target(request);
  pvtPointFields fields;
  fields.relative = request.type == dto::StreamSegmentType::Rel;
  for (const auto& p : request.positions) {
    // A missing position is refused here, whereas a missing velocity is kept as empty and left to
    // the calculation.
    if (!p) return errors::ErrInvalidArgument("A position of the point is missing.");
    fields.positions.push_back(*p);
  }
  for (const auto& v : request.velocities) {
    if (v) fields.velocities.emplace_back(*v);
    else fields.velocities.emplace_back(std::nullopt);
  }
  if (!request.time) return errors::ErrInvalidArgument("The time of the point is missing.");
  fields.time = *request.time;

  // This asks the device for its positions, so it runs before the stream's lock is taken;
  // SameStartState closes the gap afterwards.
  auto [start, serr] = checkStartPosition(target, fields);
  if (serr) return serr;
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live, StreamMode::Store})) return merr;
  if (!rec->pvtData) return errors::ErrPvtSetupFailed(kNotInitialized);
  if (auto cerr = SameStartState(*rec, start)) return cerr;
  if (fields.positions.size() != static_cast<size_t>(rec->data.axesCount))
    return errors::ErrInvalidArgument("The number of positions is not equal to the number of axes.");
  if (!rec->pvtData->identified) {
    // No velocities are computed in this regime, so a confirmed starting point has no further use
    // and is neither queued nor sent.
    if (start) return nullptr;
    auto [p, perr] = newPvtPoint(*rec, fields);
    if (perr) return perr;
    auto [native, nerr] = nativePvtPoint(target, *rec, p);
    if (nerr) return nerr;
    return sendPvtPoint(target, *rec, native);
  }
  // The new point is converted with the tables from setup. Checking them first keeps it from being
  // queued next to values that no longer match the device's conversions.
  if (auto cerr = checkPvtConversions(target, *rec)) return cerr;
  auto [p, perr] = newPvtPointBaseUnits(*rec->pvtData, fields);
  if (perr) return perr;
  pvtBufferedAction entry;
  if (start) {
    // Its time is 0 as the device would take it, whatever the host wrote;
    // it is the previous point of the next one and is never sent.
    p.time.Value = 0;
    // With this flag the flush marks the point as sent without sending it. The native check in the
    // other branch is left out here, as it refuses a time of 0.
    entry.startingPoint = true;
  } else if (auto [native, nerr] = nativePvtPoint(target, *rec, p); nerr) {
    // The host's own values are checked now, so that the queue only ever
    // holds points the device can take.
    return nerr;
  }
  entry.computed.assign(p.velocity.size(), false);
  entry.point = std::move(p);
  rec->pvtData->Queue(std::move(entry));
  // Success can mean that the point is only queued. With a velocity missing it waits here, and
  // goes out during the flush that follows the next point.
  return flushPvtBuffer(target, *rec);
}

}  // namespace stream
