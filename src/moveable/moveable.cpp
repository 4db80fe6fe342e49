// The moveable-handle paths: setup with its unit validation, moves,
// sinusoids, homing, stopping, waits, parking, drivers, settings on one or
// every axis of the handle, travel limits, and the handle's facts.
#include "moveable/moveable.h"

#include <cfloat>

#include "dto/requests_motion.h"
#include "dto/requests_settings.h"
#include "utils/format.h"

namespace moveable {
namespace {

// Serves requests that name a handle by ID. Setup checks and stores an entry and returns its ID,
// so it has to come before the other calls, which start by loading a copy of that entry. The
// entry's type then picks the axis mover or the lockstep mover, missing units are filled in from
// the entry, and the result goes to the mover or, for settings, to the device manager. Failures
// travel back as the error half of a pair or as a bare error, and the small wrappers in Register
// turn both into gateway replies.
constexpr const char* kLockstepsMissing = "Lockstep groups are not available.";

// A value field with the default unit of its kind: a plain number in the
// default unit, a measurement in its own unit or else the default; an
// absent field is 0.
std::pair<double, std::string> ValueAndUnit(const dto::MeasurementOrValue* value, const std::string& defaultUnit) {
  // An absent value and an explicit 0 look the same to callers. For velocity and acceleration that
  // is intended, since MoveRequest takes 0 as not given.
  if (!value) return {0, defaultUnit};
  // Both the tag and the pointer are tested: a field tagged "Measurement" without one falls
  // through to doubleValue in the default unit.
  if (value->variantValueType == "Measurement" && value->measurementValue) {
    const dto::Measurement& m = *value->measurementValue;
    // With the default "cm", a measurement of 5 "mm" gives {5, "mm"}, and 5 with no unit gives {5,
    // "cm"}. The number is never converted here; only its unit is chosen.
    return {m.value, m.unit.value_or(defaultUnit)};
  }
  return {value->doubleValue, defaultUnit};
}

// Returns a reference into the entry, so the entry must outlive its use. UnitOf and ValueAndUnit
// copy the text before handing it on.
const std::string& DefaultUnit(const moveableEntry& entry, UnitKind kind) {
  switch (kind) {
    case UnitKind::Position:
      return entry.defaultPositionUnit;
    case UnitKind::Speed:
      return entry.defaultSpeedUnit;
    case UnitKind::Acceleration:
      return entry.defaultAccelerationUnit;
    case UnitKind::Time:
      return entry.defaultTimeUnit;
  }
  // Reached only by a value outside the four kinds. The string has to be static because the
  // function returns a reference, and since it is never destroyed the reference holds even during
  // program exit.
  static const std::string& none = *new std::string();  // never freed
  return none;
}

// A plain unit field: present (even empty: native units) wins over the
// default.
std::string UnitOf(const std::optional<std::string>& unit, const moveableEntry& entry, UnitKind kind) {
  return unit ? *unit : DefaultUnit(entry, kind);
}

// An absent type equals neither enumerator, so it ends at "accel", as does every value other than
// the two tested.
const char* AccelSetting(const std::optional<dto::AsciiAccelType>& type) {
  if (type == dto::AsciiAccelType::AccelOnly) return "motion.accelonly";
  if (type == dto::AsciiAccelType::DecelOnly) return "motion.decelonly";
  return "accel";
}

// The view drops the handle type, so its number alone does not say whether it is an axis or a
// group. Pass it only to the mover that fits the entry, as getMover chooses it.
MoverEmptyRequest PlainView(const moveableEntry& entry) {
  return {entry.interfaceID, entry.device, entry.moveableNumber};
}

}  // namespace

// Works byte by byte: the text a"b comes out as "a\"b", outer quotes included. Bytes from 0x80 up
// pass unchanged, which keeps UTF-8 text intact.
std::string QuoteText(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, pass
  // the c < 0x20 test below and be escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control characters without a short form get two hex digits, so byte 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f)
          out += utils::Sprintf("\\x%02x", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ---- the handle and what it names --------------------------------------------------------------

std::pair<moveableEntry, errors::Err> moveableManager::loadEntry(int32_t moveableId) const {
  // The entry is returned by value, so a request that has loaded it carries on with its own copy
  // even if the handle is freed in the meantime.
  auto entry = moveables_.Load(moveableId);
  if (!entry) return {{}, errors::ErrInvalidArgument(utils::Sprintf("Moveable with ID %d not found", moveableId))};
  return {std::move(*entry), nullptr};
}

// Device handles take the axis mover too, with their stored number as the mover number. The
// pointer returned is borrowed from the manager's constructor arguments and must not be deleted.
std::pair<Mover*, errors::Err> moveableManager::getMover(const moveableEntry& entry) const {
  if (entry.moveableType != dto::MoveableType::Lockstep) return {&axisMover_, nullptr};
  if (!lockstepMover_) return {nullptr, errors::ErrNotSupported(kLockstepsMissing)};
  return {lockstepMover_, nullptr};
}

// For a lockstep handle the primary axis is asked for on each call and not kept in the entry, so
// this can fail even though the handle itself exists.
std::pair<int32_t, errors::Err> moveableManager::getAxis(const moveableEntry& entry) const {
  if (entry.moveableType != dto::MoveableType::Lockstep) return {entry.moveableNumber, nullptr};
  if (!lockstepMover_) return {0, errors::ErrNotSupported(kLockstepsMissing)};
  return lockstepMover_->GetPrimaryAxis(PlainView(entry));
}

std::pair<std::vector<int32_t>, errors::Err> moveableManager::getAllAxes(const moveableEntry& entry) const {
  // A single axis becomes a list of one, which lets the callers run the same loop for an axis and
  // for a group.
  if (entry.moveableType != dto::MoveableType::Lockstep) return {{entry.moveableNumber}, nullptr};
  if (!lockstepMover_) return {{}, errors::ErrNotSupported(kLockstepsMissing)};
  auto [group, err] = lockstepMover_->GetValidatedInfo(PlainView(entry), false);
  if (err) return {{}, err};
  return {std::move(group.Axes), nullptr};
}

// Loads the entry, picks its mover and runs fn, stopping at the first failure. fn must return
// either an Err or a pair whose second part is an Err. The return type is deduced, so this
// definition has to stay above its uses, and it can be used only in this source file.
template <class Fn>
auto moveableManager::withMover(int32_t moveableId, Fn fn) {
  using Result = decltype(fn(std::declval<Mover&>(), std::declval<const moveableEntry&>()));
  auto [entry, err] = loadEntry(moveableId);
  if (err) {
    // The form of the failure is chosen at compile time: a bare error, or a pair with a
    // default-constructed value in front of the error.
    if constexpr (std::is_same_v<Result, errors::Err>)
      return Result(err);
    else
      return Result{{}, err};
  }
  auto [mover, merr] = getMover(entry);
  if (merr) {
    if constexpr (std::is_same_v<Result, errors::Err>)
      return Result(merr);
    else
      return Result{{}, merr};
  }
  // The entry is a local of this function, so fn may use it during the call but must not keep a
  // reference to it. Lambdas that capture the request by reference are fine, because fn has
  // finished when withMover returns.
  return fn(*mover, entry);
}

// ---- setup -------------------------------------------------------------------------------------

errors::Err moveableManager::validateDefaultMotionUnits(const dto::MoveableSetupRequest& request) const {
  // Call only when the request has default units, as they are dereferenced below; Setup makes that
  // test first. The axis type is settled before any unit is looked at, so an unsuitable axis is
  // reported ahead of a wrong unit.
  auto [info, err] = deviceManager_.GetDeviceInfo({request.interfaceId, request.device});
  if (err) return err;
  if (!info->IsIdentified()) return errors::ErrInvalidArgument("You can only create a moveable on an identified device.");
  // Picks the axis whose type decides between linear and rotary: the given number for an axis, the
  // primary axis for a lockstep group, axis 1 for a device. A group 2 with primary axis 3 is thus
  // judged by axis 3.
  int32_t axis = request.moveableNumber;
  if (request.moveableType == dto::MoveableType::Lockstep) {
    if (!lockstepMover_) return errors::ErrNotSupported(kLockstepsMissing);
    auto [primary, perr] = lockstepMover_->GetPrimaryAxis({request.interfaceId, request.device, request.moveableNumber});
    if (perr) return perr;
    axis = primary;
  } else if (request.moveableType == dto::MoveableType::Device) {
    axis = 1;
  }
  auto [axisInfo, aerr] = info->GetAxisInfo(axis);
  if (aerr) return aerr;
  bool rotary = false;
  switch (axisInfo->GetIdentity().axisType) {
    case dto::AsciiAxisType::Linear:
      break;
    case dto::AsciiAxisType::Rotary:
      rotary = true;
      break;
    case dto::AsciiAxisType::Process:
      return errors::ErrInvalidArgument("Cannot create a moveable on a process controller.");
    case dto::AsciiAxisType::Lamp:
      return errors::ErrInvalidArgument("Cannot create a moveable on a lamp.");
    default:
      return errors::ErrInvalidArgument("Cannot create a moveable on an axis of unknown type.");
  }

  // One row per default unit: the dimension name expected for linear and for rotary, with the
  // matching error texts. The unit is a reference into the request, so a row must not outlive it.
  struct Check {
    const std::optional<std::string>& unit;
    const char* linear;
    const char* rotary;
    const char* linearText;
    const char* rotaryText;
  };
  const dto::MovementDefaultMotionUnits& units = *request.defaultUnits;
  const Check checks[] = {
      {units.position, "Length", "Angle", "Position unit %s is not a valid unit of length for this linear moveable.",
       "Position unit %s is not a valid unit of angle for this rotary moveable."},
      {units.speed, "Velocity", "Angular Velocity",
       "Speed unit %s is not a valid unit of velocity for this linear moveable.",
       "Speed unit %s is not a valid unit of angular velocity for this rotary moveable."},
      {units.acceleration, "Acceleration", "Angular Acceleration",
       "Acceleration unit %s is not a valid unit of acceleration for this linear moveable.",
       "Acceleration unit %s is not a valid unit of angular acceleration for this rotary moveable."},
      {units.time, "Time", "Time", "Time unit %s is not a valid unit of time.",
       "Time unit %s is not a valid unit of time."},
  };
  for (const Check& c : checks) {
    // Units left out or given as empty text have no dimension to compare and are accepted.
    if (!c.unit || c.unit->empty()) continue;
    auto [dimension, derr] = units_.GetDimensionName(*c.unit);
    // A unit that cannot be looked up and one of the wrong dimension end in the same message. A
    // unit of "Length" given as position passes on a linear axis and fails on a rotary one, which
    // expects "Angle". The loop stops at the first bad row, so with both speed and time wrong only
    // speed is reported.
    if (!derr && dimension == (rotary ? c.rotary : c.linear)) continue;
    // The row's text is used as the format string, so a new row needs exactly one %s in each of
    // its texts.
    return errors::ErrInvalidArgument(
        utils::Sprintf(rotary ? c.rotaryText : c.linearText, QuoteText(*c.unit).c_str()));
  }
  return nullptr;
}

std::pair<dto::IntResponse, errors::Err> moveableManager::Setup(const dto::MoveableSetupRequest& request) {
  // Only a device handle or given default units cause a device query here. An axis or lockstep
  // handle without default units is stored straight away.
  if (request.moveableType == dto::MoveableType::Device) {
    auto [info, err] = deviceManager_.GetIdentifiedDeviceInfo({request.interfaceId, request.device});
    if (err) return {{}, err};
    // A device handle names no axis of its own choice, so a device with two or more axes would be
    // ambiguous and is refused.
    if (info->GetAxes().size() > 1)
      return {{},
              errors::ErrInvalidArgument("Cannot use 'From Device' to create a moveable on a multi-axis device. Use "
                                         "'From Axis' instead to specify an axis.")};
  }
  // Validation comes before Store, so a refused setup leaves no entry behind.
  if (request.defaultUnits) {
    if (auto err = validateDefaultMotionUnits(request)) return {{}, err};
  }
  moveableEntry entry;
  entry.interfaceID = request.interfaceId;
  entry.device = request.device;
  entry.moveableNumber = request.moveableNumber;
  entry.moveableType = request.moveableType;
  if (request.defaultUnits) {
    const dto::MovementDefaultMotionUnits& units = *request.defaultUnits;
    entry.defaultPositionUnit = units.position.value_or("");
    entry.defaultSpeedUnit = units.speed.value_or("");
    entry.defaultAccelerationUnit = units.acceleration.value_or("");
    entry.defaultTimeUnit = units.time.value_or("");
  }
  dto::IntResponse response;
  // The stored ID is what later requests pass as moveableId, until Free removes it.
  response.value = moveables_.Store(std::move(entry));
  return {std::move(response), nullptr};
}

// ---- motion ------------------------------------------------------------------------------------

errors::Err moveableManager::move(const dto::MoveableMoveRequest& request, dto::AxisMoveType type) {
  return withMover(request.moveableId, [&](Mover& mover, const moveableEntry& entry) -> errors::Err {
    const bool vel = type == dto::AxisMoveType::Vel;
    // In a velocity move the velocity is the argument itself; in the other types it is the speed
    // limit of the move. Velocity 5 in a Vel move gives Arg 5 and Velocity 0, while position 10
    // with velocity 5 in an Abs move gives Arg 10 and Velocity 5. Max and Min also take Arg from
    // the position, which is 0 when absent.
    auto [arg, argUnit] = vel ? ValueAndUnit(request.velocity.get(), entry.defaultSpeedUnit)
                              : ValueAndUnit(request.position.get(), entry.defaultPositionUnit);
    auto [speed, speedUnit] = vel ? std::pair<double, std::string>{0, entry.defaultSpeedUnit}
                                  : ValueAndUnit(request.velocity.get(), entry.defaultSpeedUnit);
    auto [accel, accelUnit] = ValueAndUnit(request.acceleration.get(), entry.defaultAccelerationUnit);
    // Refused here because MoveRequest does not carry the handle type. The caller gets an error,
    // and the cyclic options are not silently dropped.
    if (entry.moveableType == dto::MoveableType::Lockstep && (request.cyclicDirection || request.extraCycles))
      return errors::ErrInvalidArgument("Cyclic moves are not supported on lockstep moveables");
    MoveRequest m;
    m.InterfaceID = entry.interfaceID;
    m.Device = entry.device;
    m.MoverNumber = entry.moveableNumber;
    m.WaitUntilIdle = request.waitUntilIdle;
    m.Type = type;
    m.Arg = arg;
    // Only Index moves read this field, and Register binds no path for that type.
    m.ArgInt = 0;
    m.Unit = argUnit;
    m.Velocity = speed;
    m.VelocityUnit = speedUnit;
    m.Acceleration = accel;
    m.AccelerationUnit = accelUnit;
    m.CyclicDirection = request.cyclicDirection;
    m.ExtraCycles = request.extraCycles;
    return mover.Move(m);
  });
}

errors::Err moveableManager::moveSin(const dto::MoveableMoveSinRequest& request) {
  return withMover(request.moveableId, [&](Mover& mover, const moveableEntry& entry) -> errors::Err {
    // The amplitude is a distance and so falls back to the position unit; the period falls back to
    // the time unit.
    auto [amplitude, amplitudeUnit] = ValueAndUnit(request.amplitude.get(), entry.defaultPositionUnit);
    auto [period, periodUnit] = ValueAndUnit(request.period.get(), entry.defaultTimeUnit);
    MoveSinRequest m;
    m.InterfaceID = entry.interfaceID;
    m.Device = entry.device;
    m.MoverNumber = entry.moveableNumber;
    m.WaitUntilIdle = request.waitUntilIdle;
    m.Amplitude = amplitude;
    m.AmplitudeUnits = amplitudeUnit;
    m.Period = period;
    m.PeriodUnits = periodUnit;
    m.Count = request.count;
    return mover.MoveSin(m);
  });
}

// ---- settings ----------------------------------------------------------------------------------

std::pair<dto::DoubleResponse, errors::Err> moveableManager::getSettingOnAxis(
    const dto::MoveableGetSettingRequest& request, const std::string& setting, UnitKind kind) {
  // A lockstep handle is answered by its primary axis alone, so its position and velocity are
  // those of that axis. Use getSettingMinAcrossAxes where every axis of the group counts.
  auto [entry, err] = loadEntry(request.moveableId);
  if (err) return {{}, err};
  auto [axis, aerr] = getAxis(entry);
  if (aerr) return {{}, aerr};
  dto::DeviceGetSettingRequest get;
  get.interfaceId = entry.interfaceID;
  get.device = entry.device;
  get.axis = axis;
  get.setting = setting;
  get.unit = UnitOf(request.unit, entry, kind);
  return deviceManager_.GetSetting(get);
}

std::pair<dto::DoubleResponse, errors::Err> moveableManager::getSettingMinAcrossAxes(
    int32_t moveableId, const std::optional<std::string>& unit, const std::string& setting, UnitKind kind) {
  auto [entry, err] = loadEntry(moveableId);
  if (err) return {{}, err};
  auto [axes, aerr] = getAllAxes(entry);
  if (aerr) return {{}, aerr};
  dto::DoubleResponse response;
  // Starts above ordinary readings so that the first one replaces it. Axes reading 10 and 8 give
  // 8, the value that both can keep to. The readings compare directly because each is requested in
  // the same unit.
  response.value = DBL_MAX;
  for (int32_t axis : axes) {
    dto::DeviceGetSettingRequest get;
    get.interfaceId = entry.interfaceID;
    get.device = entry.device;
    get.axis = axis;
    get.setting = setting;
    get.unit = UnitOf(unit, entry, kind);
    auto [value, gerr] = deviceManager_.GetSetting(get);
    // One failed read fails the whole call, since a minimum over the remaining axes could be too
    // high.
    if (gerr) return {{}, gerr};
    if (value.value < response.value) response.value = value.value;
  }
  return {std::move(response), nullptr};
}

errors::Err moveableManager::setSettingOnAllAxes(int32_t moveableId, const dto::MeasurementOrValue& value,
                                                 const std::string& setting, UnitKind kind) {
  auto [entry, err] = loadEntry(moveableId);
  if (err) return err;
  auto [axes, aerr] = getAllAxes(entry);
  if (aerr) return aerr;
  // The number and unit are settled once, so each axis receives the same pair.
  auto [number, unit] = ValueAndUnit(&value, DefaultUnit(entry, kind));
  errors::Err first;
  int others = 0;
  for (int32_t axis : axes) {
    dto::DeviceSetSettingRequest set;
    set.interfaceId = entry.interfaceID;
    set.device = entry.device;
    set.axis = axis;
    set.setting = setting;
    set.value = number;
    set.unit = unit;
    // A failure does not end the loop: the remaining axes are still written, and those already
    // written keep the new value. An error therefore does not mean that nothing changed.
    if (auto serr = deviceManager_.SetSetting(set)) {
      if (first)
        others++;
      else
        first = serr;
    }
  }
  // If axes 2 and 3 of three fail, the result is the error of axis 2 with a note of 1 other error.
  // A single failure is returned as it is.
  if (first && others > 0)
    return errors::AddToMessagef(first, "(%d other errors occurred while setting %s on other axes in the lockstep)",
                                 others, setting.c_str());
  return first;
}

std::pair<dto::DoubleResponse, errors::Err> moveableManager::getLimitBound(
    const dto::MoveableGetSettingRequest& request, bool max) {
  // Goes through the mover and not through getSettingOnAxis, so a lockstep group is asked under
  // its group number and its mover works out the bound.
  return withMover(request.moveableId,
                   [&](Mover& mover, const moveableEntry& entry) -> std::pair<dto::DoubleResponse, errors::Err> {
                     return mover.GetLimitBound(PlainView(entry), max, UnitOf(request.unit, entry, UnitKind::Position));
                   });
}

// ---- paths -------------------------------------------------------------------------------------

void moveableManager::Register() {
  auto none = [](errors::Err err) -> gateway::Reply { return err; };
  // The error is tested first, so the value half of a failed result never reaches the client.
  auto value = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    return std::make_unique<decltype(result.first)>(std::move(result.first));
  };
  auto intValue = [](std::pair<int32_t, errors::Err> result) -> gateway::Reply {
    if (result.second) return result.second;
    auto response = std::make_unique<dto::IntResponse>();
    response->value = result.first;
    return response;
  };
  // The handlers outlive this function, so they copy the wrappers and the move type. They also
  // hold a plain this pointer, so the manager must live as long as the gateway can call its paths.
  auto moveOf = [this, none](const char* path, dto::AxisMoveType type) {
    gateway_.Register<dto::MoveableMoveRequest>(
        path, [this, none, type](dto::MoveableMoveRequest& req) { return none(move(req, type)); });
  };
  // The setting name is kept as a bare pointer inside the handler, so pass string literals or text
  // that lives equally long.
  auto getOnAxis = [this, value](const char* path, const char* setting, UnitKind kind) {
    gateway_.Register<dto::MoveableGetSettingRequest, dto::DoubleResponse>(
        path, [this, value, setting, kind](dto::MoveableGetSettingRequest& req) {
          return value(getSettingOnAxis(req, setting, kind));
        });
  };

  gateway_.Register<dto::MoveableSetupRequest, dto::IntResponse>(
      "moveable/setup", [this, value](dto::MoveableSetupRequest& req) { return value(Setup(req)); });
  gateway_.Register<dto::MoveableIdRequest>("moveable/free", [this](dto::MoveableIdRequest& req) -> gateway::Reply {
    // Free reports no result, so the reply carries no error for an ID that is not in the table.
    Free(req.moveableId);
    return gateway::Reply();
  });
  moveOf("moveable/move_abs", dto::AxisMoveType::Abs);
  moveOf("moveable/move_rel", dto::AxisMoveType::Rel);
  moveOf("moveable/move_vel", dto::AxisMoveType::Vel);
  moveOf("moveable/move_max", dto::AxisMoveType::Max);
  moveOf("moveable/move_min", dto::AxisMoveType::Min);
  gateway_.Register<dto::MoveableIdRequest>("moveable/driver_disable", [this, none](dto::MoveableIdRequest& req) {
    return none(withMover(req.moveableId, [](Mover& m, const moveableEntry& e) {
      return m.DriverDisable(PlainView(e));
    }));
  });
  gateway_.Register<dto::MoveableDriverEnableRequest>(
      "moveable/driver_enable", [this, none](dto::MoveableDriverEnableRequest& req) {
        // The request gives the time limit in seconds; the mover, which does the retrying, takes
        // it as a duration.
        const auto timeout = dto::DurationFromSeconds(req.timeout);
        return none(withMover(req.moveableId, [timeout](Mover& m, const moveableEntry& e) {
          return m.DriverEnable(PlainView(e), timeout);
        }));
      });
  getOnAxis("moveable/get_position", "pos", UnitKind::Position);
  getOnAxis("moveable/get_encoder_position", "encoder.pos", UnitKind::Position);
  // Home, stop and move_sin_stop reuse the move record but read only its moveableId and
  // waitUntilIdle; positions, speeds and units in it have no effect.
  gateway_.Register<dto::MoveableMoveRequest>("moveable/home", [this, none](dto::MoveableMoveRequest& req) {
    return none(withMover(req.moveableId, [&req](Mover& m, const moveableEntry& e) {
      return m.Home(WaitUntilIdleMoverRequest(PlainView(e), req.waitUntilIdle));
    }));
  });
  gateway_.Register<dto::MoveableIdRequest, dto::BoolResponse>(
      "moveable/is_homed", [this, value](dto::MoveableIdRequest& req) {
        return value(withMover(req.moveableId, [](Mover& m, const moveableEntry& e) { return m.IsHomed(PlainView(e)); }));
      });
  gateway_.Register<dto::MoveableIdRequest, dto::BoolResponse>(
      "moveable/is_busy", [this, value](dto::MoveableIdRequest& req) {
        return value(withMover(req.moveableId, [](Mover& m, const moveableEntry& e) { return m.IsBusy(PlainView(e)); }));
      });
  gateway_.Register<dto::MoveableIdRequest, dto::BoolResponse>(
      "moveable/is_parked", [this, value](dto::MoveableIdRequest& req) {
        return value(
            withMover(req.moveableId, [](Mover& m, const moveableEntry& e) { return m.IsParked(PlainView(e)); }));
      });
  getOnAxis("moveable/get_velocity", "vel", UnitKind::Speed);
  gateway_.Register<dto::MoveableGetSettingRequest, dto::DoubleResponse>(
      "moveable/get_max_speed", [this, value](dto::MoveableGetSettingRequest& req) {
        return value(getSettingMinAcrossAxes(req.moveableId, req.unit, "maxspeed", UnitKind::Speed));
      });
  gateway_.Register<dto::MoveableSetSettingRequest>(
      "moveable/set_max_speed", [this, none](dto::MoveableSetSettingRequest& req) {
        return none(setSettingOnAllAxes(req.moveableId, *req.value, "maxspeed", UnitKind::Speed));
      });
  gateway_.Register<dto::MoveableGetAccelerationRequest, dto::DoubleResponse>(
      "moveable/get_max_acceleration", [this, value](dto::MoveableGetAccelerationRequest& req) {
        // Reading and writing share AccelSetting, so the same accelType reaches the same setting
        // on both paths.
        return value(
            getSettingMinAcrossAxes(req.moveableId, req.unit, AccelSetting(req.accelType), UnitKind::Acceleration));
      });
  gateway_.Register<dto::MoveableSetAccelerationRequest>(
      "moveable/set_max_acceleration", [this, none](dto::MoveableSetAccelerationRequest& req) {
        return none(
            setSettingOnAllAxes(req.moveableId, *req.accel, AccelSetting(req.accelType), UnitKind::Acceleration));
      });
  gateway_.Register<dto::MoveableGetSettingRequest, dto::DoubleResponse>(
      "moveable/get_limit_min",
      [this, value](dto::MoveableGetSettingRequest& req) { return value(getLimitBound(req, false)); });
  gateway_.Register<dto::MoveableGetSettingRequest, dto::DoubleResponse>(
      "moveable/get_limit_max",
      [this, value](dto::MoveableGetSettingRequest& req) { return value(getLimitBound(req, true)); });
  gateway_.Register<dto::MoveableIdRequest, dto::IntResponse>(
      "moveable/get_lockstep", [this, intValue](dto::MoveableIdRequest& req) {
        auto [entry, err] = loadEntry(req.moveableId);
        if (err) return intValue({0, err});
        // Answered from the entry alone: a handle on group 2 gives 2, and an axis or device handle
        // gives 0. It works even without a lockstep mover.
        return intValue({entry.moveableType == dto::MoveableType::Lockstep ? entry.moveableNumber : 0, nullptr});
      });
  gateway_.Register<dto::MoveableIdRequest, dto::IntResponse>(
      "moveable/get_axis", [this, intValue](dto::MoveableIdRequest& req) {
        auto [entry, err] = loadEntry(req.moveableId);
        if (err) return intValue({0, err});
        // For a lockstep handle this asks the mover for the primary axis and so may fail;
        // otherwise it is the number given at setup.
        return intValue(getAxis(entry));
      });
  gateway_.Register<dto::MoveableMoveRequest>("moveable/stop", [this, none](dto::MoveableMoveRequest& req) {
    return none(withMover(req.moveableId, [&req](Mover& m, const moveableEntry& e) {
      return m.Stop(WaitUntilIdleMoverRequest(PlainView(e), req.waitUntilIdle));
    }));
  });
  gateway_.Register<dto::MoveableMoveSinRequest>(
      "moveable/move_sin", [this, none](dto::MoveableMoveSinRequest& req) { return none(moveSin(req)); });
  gateway_.Register<dto::MoveableMoveRequest>("moveable/move_sin_stop", [this, none](dto::MoveableMoveRequest& req) {
    return none(withMover(req.moveableId, [&req](Mover& m, const moveableEntry& e) {
      return m.MoveSinStop(WaitUntilIdleMoverRequest(PlainView(e), req.waitUntilIdle));
    }));
  });
  gateway_.Register<dto::MoveableWaitUntilIdleRequest>(
      "moveable/wait_until_idle", [this, none](dto::MoveableWaitUntilIdleRequest& req) {
        return none(withMover(req.moveableId, [&req](Mover& m, const moveableEntry& e) {
          // This view carries throwErrorOnFault and not the waitUntilIdle flag of the motion
          // requests, since waiting is the operation itself.
          return m.WaitUntilIdle(WaitUntilIdleRequest(PlainView(e), req.throwErrorOnFault));
        }));
      });
  gateway_.Register<dto::MoveableIdRequest>("moveable/park", [this, none](dto::MoveableIdRequest& req) {
    return none(withMover(req.moveableId, [](Mover& m, const moveableEntry& e) { return m.Park(PlainView(e)); }));
  });
  gateway_.Register<dto::MoveableIdRequest>("moveable/unpark", [this, none](dto::MoveableIdRequest& req) {
    return none(withMover(req.moveableId, [](Mover& m, const moveableEntry& e) { return m.Unpark(PlainView(e)); }));
  });
}

std::unique_ptr<moveableManager> NewMoveableManager(ioc::GatewayManager& gateway, ioc::DeviceManager& deviceManager,
                                                    Mover& axisMover, LockstepMover* lockstepMover,
                                                    ioc::Units& units) {
  // The manager keeps references to its services and a plain pointer to the lockstep mover, so all
  // of them must outlive it.
  auto m = std::make_unique<moveableManager>(gateway, deviceManager, axisMover, lockstepMover, units);
  // Handlers keep the object's address, which stays the same when the returned pointer is moved.
  // Registration is done here, so callers need not call Register again.
  m->Register();
  return m;
}

}  // namespace moveable
