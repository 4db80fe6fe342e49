// Motion as other features see it: the axis drivers (saved-state restores
// turn them off and on) and the axes of a lockstep group.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "errors/errors.h"

namespace ioc {

class Motion {
 public:
  virtual ~Motion() = default;

  // "driver disable" to the axis (every axis of the device at axis 0).
  virtual errors::Err DriverDisable(const common::AxisTargetImpl& target) = 0;
  // "driver enable", retried at the idle-polling period while the device
  // answers DRIVERDISABLED and the time limit has not passed; the first
  // attempt is always made.
  virtual errors::Err DriverEnable(const common::AxisTargetImpl& target, std::chrono::nanoseconds timeout) = 0;
  // The axis numbers of an enabled lockstep group of the device.
  virtual std::pair<std::vector<int32_t>, errors::Err> GetLockstepAxes(const common::DeviceTargetImpl& target,
                                                                       int32_t lockstepGroupId) = 0;
};

}  // namespace ioc
