// Axis groups: several axes, on any devices and connections, driven or
// queried together by one request. The host names the group anew in every
// request by three parallel lists (connections, devices, axes); nothing of
// a group is kept between requests.
//
// The motion requests run one worker thread per axis, since each may block
// in its wait for as long as its axis moves. A request answers with the
// first error that arrives, at once; the other workers run on to their end
// (their commands went out, their waits go on) and their results are
// dropped. The workers belong to the manager's counted group: each owns a
// copy of what it needs of the request, and the manager's destruction waits
// for them up to its shutdown limit. A worker still waiting for its axis
// then is left to finish on its own (and reported in the log): it reaches
// only the device and movement managers, which the container keeps for the
// life of the process, never this manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "dto/requests_generic.h"
#include "dto/requests_moveable.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "utils/worker_group.h"

namespace motion {

class movementManager;

class independentAxesManager {
 public:
  independentAxesManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices, movementManager& movement,
                         std::chrono::nanoseconds shutdownLimit = utils::WorkerGroup::kShutdownLimit)
      : gateway_(gateway), devices_(devices), movement_(movement), workers_(shutdownLimit) {}
  ~independentAxesManager();
  independentAxesManager(const independentAxesManager&) = delete;
  independentAxesManager& operator=(const independentAxesManager&) = delete;

  // Sends the ready movement command to every axis and waits for each.
  errors::Err MoveCommand(const dto::AxesEmptyRequest& request, const std::string& command);
  // Moves every axis to its position (absolute) or by its distance.
  errors::Err Move(const dto::AxesMoveRequest& request, bool absolute);
  errors::Err WaitUntilIdle(const dto::AxesEmptyRequest& request);
  std::pair<dto::BoolResponse, errors::Err> IsHomed(const dto::AxesEmptyRequest& request);
  std::pair<dto::BoolResponse, errors::Err> IsBusy(const dto::AxesEmptyRequest& request);
  std::pair<dto::DoubleArrayResponse, errors::Err> GetSetting(const dto::AxesGetSettingRequest& request);
  std::pair<dto::StringResponse, errors::Err> ToString(const dto::AxesEmptyRequest& request);

  // Registers the eleven axis-group paths.
  void Register();

 private:
  // The work for one axis; it may outlive the request and this manager, so
  // it holds nothing of either by reference.
  using AxisWork = std::function<errors::Err(size_t index, const common::AxisTargetImpl& axis)>;
  // Runs the work for every axis at once, one worker each, and returns the
  // first error that arrives, or none once every axis has succeeded.
  errors::Err request(const std::vector<common::AxisTargetImpl>& axes, AxisWork work);
  // Folds every axis's answer into one: AND (homed) or OR (busy).
  std::pair<dto::BoolResponse, errors::Err> fold(const dto::AxesEmptyRequest& request, bool all);

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
  movementManager& movement_;
  // Last, so that it goes first: the workers use the members above.
  utils::WorkerGroup workers_;
};

// The axes the three lists name, one for each entry of "interfaces" (later
// entries of "devices" and "axes" are not read), or InvalidArgument when
// "devices" or "axes" is shorter than "interfaces".
std::pair<std::vector<common::AxisTargetImpl>, errors::Err> AxisGroupAxes(const std::vector<int32_t>& interfaces,
                                                                         const std::vector<int32_t>& devices,
                                                                         const std::vector<int32_t>& axes);

}  // namespace motion
