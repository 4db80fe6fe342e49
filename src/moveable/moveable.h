// Moveable handles: one handle type over a single axis, a lockstep group or
// a device with one axis, carrying default units for position, speed,
// acceleration and time that apply wherever a request gives a plain number
// or leaves a unit out. Axis and device handles are driven through the axis
// mover, lockstep handles through the lockstep mover.
//
// Handles live from "moveable/setup" to "moveable/free", whatever happens
// to their connection or device meanwhile; an entry never changes after
// setup, so the handle table is the only shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dto/enums.h"
#include "dto/requests_generic.h"
#include "dto/requests_moveable.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "ioc/units.h"
#include "moveable/mover.h"
#include "utils/token_map.h"

namespace moveable {

struct moveableEntry {
  int32_t interfaceID = 0;
  int32_t device = 0;
  int32_t moveableNumber = 0;  // axis, lockstep group, or the number given for a device
  dto::MoveableType moveableType = dto::MoveableType::Axis;
  std::string defaultPositionUnit;
  std::string defaultSpeedUnit;
  std::string defaultAccelerationUnit;
  std::string defaultTimeUnit;
};

// The quantity a value or unit stands for; picks the default unit.
enum class UnitKind { Position, Speed, Acceleration, Time };

// The text in double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string QuoteText(const std::string& text);

class moveableManager {
 public:
  // lockstepMover may be null: lockstep handles then fail with NotSupported.
  moveableManager(ioc::GatewayManager& gateway, ioc::DeviceManager& deviceManager, Mover& axisMover,
                  LockstepMover* lockstepMover, ioc::Units& units)
      : gateway_(gateway),
        deviceManager_(deviceManager),
        axisMover_(axisMover),
        lockstepMover_(lockstepMover),
        units_(units) {}

  std::pair<dto::IntResponse, errors::Err> Setup(const dto::MoveableSetupRequest& request);
  void Free(int32_t moveableId) { moveables_.Delete(moveableId); }

  // Registers the thirty moveable paths.
  void Register();

 private:
  std::pair<moveableEntry, errors::Err> loadEntry(int32_t moveableId) const;
  std::pair<Mover*, errors::Err> getMover(const moveableEntry& entry) const;
  std::pair<int32_t, errors::Err> getAxis(const moveableEntry& entry) const;
  std::pair<std::vector<int32_t>, errors::Err> getAllAxes(const moveableEntry& entry) const;
  errors::Err validateDefaultMotionUnits(const dto::MoveableSetupRequest& request) const;

  // The handle's mover and its plain view, for the operations that need no
  // more.
  template <class Fn>
  auto withMover(int32_t moveableId, Fn fn);

  errors::Err move(const dto::MoveableMoveRequest& request, dto::AxisMoveType type);
  errors::Err moveSin(const dto::MoveableMoveSinRequest& request);
  std::pair<dto::DoubleResponse, errors::Err> getSettingOnAxis(const dto::MoveableGetSettingRequest& request,
                                                               const std::string& setting, UnitKind kind);
  std::pair<dto::DoubleResponse, errors::Err> getSettingMinAcrossAxes(int32_t moveableId,
                                                                      const std::optional<std::string>& unit,
                                                                      const std::string& setting, UnitKind kind);
  errors::Err setSettingOnAllAxes(int32_t moveableId, const dto::MeasurementOrValue& value,
                                  const std::string& setting, UnitKind kind);
  std::pair<dto::DoubleResponse, errors::Err> getLimitBound(const dto::MoveableGetSettingRequest& request, bool max);

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& deviceManager_;
  Mover& axisMover_;
  LockstepMover* lockstepMover_;
  ioc::Units& units_;
  utils::TokenMap<moveableEntry> moveables_;
};

std::unique_ptr<moveableManager> NewMoveableManager(ioc::GatewayManager& gateway, ioc::DeviceManager& deviceManager,
                                                    Mover& axisMover, LockstepMover* lockstepMover,
                                                    ioc::Units& units);

}  // namespace moveable
