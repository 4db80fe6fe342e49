// Motion: single-axis movements, homing, stopping, sinusoids, parking,
// index positions, limits and drivers, with the checks of a movement's
// reply and the wait for its end; and the shared functions through which
// other features send ready-made movement commands.
//
// Nothing here keeps state between requests: every operation acts through
// the device manager and the request manager of the axis's connection, on
// the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/targets.h"
#include "communication/ascii.h"
#include "communication/request_manager.h"
#include "devices/waits.h"
#include "dto/requests_generic.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "ioc/interfaces.h"
#include "ioc/motion.h"
#include "motion/lockstep.h"
#include "motion/axis_groups.h"
#include "moveable/mover.h"

namespace motion {

// ---- shared functions --------------------------------------------------------------------------

// The check of a movement command's reply: nothing is read when its warning
// field is "--"; otherwise the flags of its device and axis are read and
// cleared, and any fault flag ("^(F\w|WL)$") fails with MovementFailed. On
// success the flags read are handed on.
std::pair<devices::WarningsFlags, errors::Err> CheckMoveReplyErrors(communication::RequestManager& requests,
                                                                    const communication::Response& reply);

// Waits until the target is idle after a movement command whose reply had
// the given flags: faults and manual control ("NC") always fail the wait,
// a new command ("NI") only when the command's own reply did not carry it.
errors::Err WaitForMovementToComplete(ioc::ASCIICommunicationInterface& connection,
                                      const common::AxisTargetImpl& target, const devices::WarningsFlags& replyFlags);

// Sends the ready command text to the target axis, checks the reply and,
// when the target asks, waits for the movement.
errors::Err MoveCommand(ioc::ASCIICommunicationInterface& connection, const common::WaitUntilIdleTargetImpl& target,
                        const std::string& command);

// As WaitForMovementToComplete, giving up at the deadline (*timedOut set,
// no error).
errors::Err WaitForMovementToComplete(ioc::ASCIICommunicationInterface& connection,
                                      const common::AxisTargetImpl& target, const devices::WarningsFlags& replyFlags,
                                      std::chrono::steady_clock::time_point deadline, bool* timedOut);

// How long an axis is given to turn idle after the stop that MoveCommandTimeout
// sends when its time limit passes.
inline constexpr std::chrono::seconds kStopGrace{2};

// As MoveCommand, the wait bounded by the time limit (negative counts as 0,
// anything beyond dto::kMaxWaitTimeout as that). When the limit passes
// first, "stop" is sent to the target and the axis is waited for until idle
// for at most kStopGrace; the result has timedOut set and the stop's
// failure, or Timeout when the axis was still not idle. The call returns
// within the limit plus kStopGrace and a few exchanges.
struct TimedResult {
  bool timedOut = false;
  errors::Err err;
};
TimedResult MoveCommandTimeout(ioc::ASCIICommunicationInterface& connection,
                               const common::WaitUntilIdleTargetImpl& target, const std::string& command,
                               std::chrono::nanoseconds timeout);

// The count word of a sinusoidal move: the shortest text that reads back as
// the same double, plain for decimal exponents -4 to 5 ("3", "2.5"),
// otherwise with an exponent of a sign and at least two digits ("1e+06").
std::string FormatSinCount(double count);

// ---- the movement manager ----------------------------------------------------------------------

// The axis mover: every operation addresses the axis whose number is the
// request's mover number (0: the whole device).
class movementManager final : public moveable::Mover {
 public:
  movementManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices) : gateway_(gateway), devices_(devices) {}

  errors::Err DriverDisable(const moveable::MoverEmptyRequest& request) override;
  errors::Err DriverEnable(const moveable::MoverEmptyRequest& request, std::chrono::nanoseconds timeout) override;
  std::pair<dto::DoubleResponse, errors::Err> GetLimitBound(const moveable::MoverEmptyRequest& request, bool max,
                                                            const std::string& unit) override;
  errors::Err Home(const moveable::WaitUntilIdleMoverRequest& request) override;
  std::pair<dto::BoolResponse, errors::Err> IsBusy(const moveable::MoverEmptyRequest& request) override;
  std::pair<dto::BoolResponse, errors::Err> IsHomed(const moveable::MoverEmptyRequest& request) override;
  std::pair<dto::BoolResponse, errors::Err> IsParked(const moveable::MoverEmptyRequest& request) override;
  errors::Err Move(const moveable::MoveRequest& request) override;
  errors::Err MoveSin(const moveable::MoveSinRequest& request) override;
  errors::Err MoveSinStop(const moveable::WaitUntilIdleMoverRequest& request) override;
  errors::Err Park(const moveable::MoverEmptyRequest& request) override;
  errors::Err Stop(const moveable::WaitUntilIdleMoverRequest& request) override;
  errors::Err Unpark(const moveable::MoverEmptyRequest& request) override;
  errors::Err WaitUntilIdle(const moveable::WaitUntilIdleRequest& request) override;

  // The number of index positions of the axis, and the one it stands on
  // (0 while it has no reference).
  std::pair<dto::IntResponse, errors::Err> GetNumberOfIndices(const common::AxisTargetImpl& target);
  std::pair<dto::IntResponse, errors::Err> GetIndexPosition(const common::AxisTargetImpl& target);

  // Registers the sixteen single-axis paths.
  void Register();

 private:
  // Sends a ready movement command to the mover, checks the reply and waits
  // when asked.
  errors::Err moveCommand(const moveable::WaitUntilIdleMoverRequest& request, const std::string& command);
  // "home" or "stop" to every device of the connection.
  std::pair<std::unique_ptr<dto::Message>, errors::Err> moveAllCommand(int32_t interfaceId, bool waitUntilIdle,
                                                                       const std::string& command);

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
};

// The motion root: the movement manager, and the lockstep and axis-group
// managers as they join it.
class MotionManager final : public ioc::Motion {
 public:
  MotionManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices);

  errors::Err DriverDisable(const common::AxisTargetImpl& target) override;
  errors::Err DriverEnable(const common::AxisTargetImpl& target, std::chrono::nanoseconds timeout) override;
  std::pair<std::vector<int32_t>, errors::Err> GetLockstepAxes(const common::DeviceTargetImpl& target,
                                                               int32_t lockstepGroupId) override;

  moveable::Mover& AxisMover() { return *movement; }
  moveable::LockstepMover& LockstepMover() { return *lockstep; }

  const std::unique_ptr<movementManager> movement;
  const std::unique_ptr<lockstepManager> lockstep;
  const std::unique_ptr<independentAxesManager> axisGroups;
};

// Builds the motion root and registers its paths.
std::unique_ptr<MotionManager> NewMotionManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices);

}  // namespace motion
