// Lockstep groups: two or more axes of one device that the device moves
// together. The manager keeps, per device record, the groups it knows to
// be enabled (data slot "lockstep", with its own lock), answers the
// "device/lockstep_" paths, and is the mover of lockstep groups.
//
// Lock order: the registry lock is taken after the device record was
// looked up, and the request manager may then take device-manager locks
// briefly. Nothing here takes the registry lock while holding another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "communication/ascii.h"
#include "communication/request_manager.h"
#include "dto/requests_generic.h"
#include "dto/requests_motion.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "moveable/mover.h"

namespace motion {

// The groups of one device known to be enabled.
struct lockstepRegistry {
  std::mutex lock;
  std::map<int32_t, moveable::LockstepGroup> groups;  // under lock
};

struct lockstepSecondaryAxisInfo {
  int32_t axis = 0;
  double offset = 0;
  double twist = 0;
};

// One parsed "lockstep N info" reply.
struct lockstepInfo {
  bool enabled = false;
  int32_t primaryAxis = 0;
  std::vector<lockstepSecondaryAxisInfo> secondaryAxes;
};

// Parses the data of an info reply: "disabled", or the primary axis
// followed by triples of axis, offset and twist (a last one or two words
// are ignored).
std::pair<lockstepInfo, errors::Err> ParseLockstepInfo(const std::string& data);

class lockstepManager final : public moveable::LockstepMover {
 public:
  lockstepManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices) : gateway_(gateway), devices_(devices) {}

  // ---- the mover ----
  errors::Err DriverDisable(const moveable::MoverEmptyRequest& request) override;
  errors::Err DriverEnable(const moveable::MoverEmptyRequest& request, std::chrono::nanoseconds timeout) override;
  std::pair<dto::DoubleResponse, errors::Err> GetLimitBound(const moveable::MoverEmptyRequest& request, bool max,
                                                            const std::string& unit) override;
  std::pair<int32_t, errors::Err> GetPrimaryAxis(const moveable::MoverEmptyRequest& request) override;
  std::pair<moveable::LockstepGroup, errors::Err> GetValidatedInfo(const moveable::MoverEmptyRequest& request,
                                                                   bool fresh) override;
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

  // A copy of the group's axes; empty without error when it is not enabled.
  std::pair<std::vector<int32_t>, errors::Err> getLockstepAxes(const common::DeviceTargetImpl& target,
                                                               int32_t lockstepGroupId);

  // Enables the group on the given axes (at least two), remembering the
  // axes without offsets; disables it, forgetting it first.
  errors::Err lockstepEnable(const dto::LockstepEnableRequest& request);
  errors::Err lockstepDisable(const dto::LockstepEmptyRequest& request);

  // Registers the nineteen "device/lockstep_" paths.
  void Register();

 private:
  // "lockstep <group> <command>" to the device.
  std::pair<communication::Response, errors::Err> singleCommandLockstep(communication::RequestManager& requests,
                                                                        const moveable::MoverEmptyRequest& target,
                                                                        const std::string& command);
  std::pair<lockstepInfo, errors::Err> lockstepGetInfo(communication::RequestManager& requests,
                                                       const moveable::MoverEmptyRequest& target);
  // The group, or found false (not enabled) without error.
  struct cachedGroup {
    moveable::LockstepGroup group;
    bool found = false;
  };
  std::pair<cachedGroup, errors::Err> getCachedOrQueryLockstepInfo(const moveable::MoverEmptyRequest& target,
                                                                   bool fresh);
  std::pair<moveable::LockstepGroup, errors::Err> getValidatedLockstepInfo(const moveable::MoverEmptyRequest& target,
                                                                           bool fresh);
  std::pair<std::shared_ptr<lockstepRegistry>, errors::Err> registryOf(const moveable::MoverEmptyRequest& target);

  std::pair<dto::DoubleArrayResponse, errors::Err> lockstepGetOffsetsOrTwists(const dto::LockstepGetRequest& request,
                                                                              bool twists);
  std::pair<dto::DoubleResponse, errors::Err> lockstepGetPosition(const dto::LockstepGetRequest& request);
  errors::Err lockstepSetTolerance(const dto::LockstepSetRequest& request);
  std::pair<dto::StringResponse, errors::Err> lockstepToString(const dto::LockstepEmptyRequest& request);

  // The motion command shared by stops, homes and moves.
  errors::Err lockstepMoveCommand(const moveable::WaitUntilIdleMoverRequest& request, const std::string& command);
  // The fault errors of the secondary axes, in group order; a failed read
  // comes back as the error.
  std::pair<std::vector<errors::Err>, errors::Err> lockstepGetSecondaryAxesErrors(
      communication::RequestManager& requests, const moveable::LockstepGroup& group,
      const moveable::MoverEmptyRequest& request);

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
};

}  // namespace motion
