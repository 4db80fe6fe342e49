// Process controllers: devices whose "axes" are processes (heater or
// actuator outputs driven from a thermistor or an analog input). The device
// manager's component that recognises them and answers the process paths.
#pragma once

#include <cstdint>
#include <utility>

#include "common/targets.h"
#include "communication/request_manager.h"
#include "dto/common.h"
#include "dto/product.h"
#include "dto/requests_generic.h"
#include "dto/requests_wait.h"
#include "errors/errors.h"
#include "ioc/gateway_manager.h"

namespace devices {

class deviceManager;

// Asks a device nobody has identified yet whether it controls processes
// ("get process.control.mode" to axis 1): a reply means yes, a BADCOMMAND
// rejection no; any other failure is answered.
std::pair<bool, errors::Err> IsUnidentifiedDeviceProcessController(communication::RequestManager& requests,
                                                                   int32_t device);

class processControllerManager {
 public:
  explicit processControllerManager(deviceManager& device) : device_(device) {}

  // An unidentified device counts as one; an identified one when axis 1's
  // command tree knows "process on".
  std::pair<bool, errors::Err> isDeviceProcessController(const common::DeviceTargetImpl& target);
  std::pair<bool, errors::Err> isUnidentifiedDeviceProcessController(communication::RequestManager& requests,
                                                                     int32_t device) {
    return IsUnidentifiedDeviceProcessController(requests, device);
  }

  void register_(ioc::GatewayManager& gateway);

 private:
  errors::Err errIfNotDeviceProcessController(const common::DeviceTargetImpl& target);
  errors::Err enableProcess(const dto::ProcessOn& request);
  errors::Err powerProcess(const dto::ProcessOn& request);
  std::pair<dto::Measurement, errors::Err> getInput(const common::AxisTargetImpl& target);
  std::pair<dto::ProductProcessControllerSource, errors::Err> getSource(const common::AxisTargetImpl& target);
  errors::Err setSource(const dto::SetProcessControllerSource& request);
  errors::Err bridge(const dto::ProcessOn& request);
  std::pair<bool, errors::Err> isBridge(const common::AxisTargetImpl& target);

  deviceManager& device_;
};

}  // namespace devices
