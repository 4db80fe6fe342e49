// The device I/O manager: channel counts, reading channels and ports,
// setting outputs now or with a scheduled second value, cancelling
// schedules, the low-pass filter of analog inputs, and channel labels kept
// in the device's own key-value storage under "quarn.label.io.<kind>.<n>".
//
// Everything goes to the device itself (axis 0) over the "io" command
// family. The manager keeps nothing between requests: a channel is not
// checked against counts read earlier, since the device's counts may have
// changed since; the device judges every channel, and its BADDATA
// rejection of a channel or a value count becomes IoChannelOutOfRange or
// InvalidArgument as each path says.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "dto/requests_io.h"
#include "ioc/device_io.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"

namespace deviceio {

// "quarn.label.io.<kind word>.<channel>"; InvalidArgument "Port type must be
// specified." for a port type without a kind word.
std::pair<std::string, errors::Err> ioLabelKey(dto::AsciiIoPortType portType, int32_t channel);

// The labels among the stored pairs under "quarn.label.io": keys of at least
// five dot-separated parts whose fourth part is a kind word and whose fifth
// is a decimal channel number; other keys are skipped.
std::vector<dto::AsciiIoPortLabel> labelsFromPairs(const std::map<std::string, std::string>& pairs);

class deviceIOManager final : public ioc::DeviceIO {
 public:
  deviceIOManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices, ioc::StorageManager& storage)
      : gateway_(gateway), devices_(devices), storage_(storage) {}

  errors::Err SetDigitalOutputSchedule(const dto::DeviceSetDigitalOutputScheduleRequest& request) override;

  std::pair<dto::AsciiDeviceIOInfo, errors::Err> GetIOInfo(const common::DeviceTargetImpl& target);
  std::pair<std::vector<dto::qbool>, errors::Err> GetAllDigitalIO(const dto::DeviceGetAllDigitalIORequest& request);
  std::pair<std::vector<double>, errors::Err> GetAllAnalogIO(const dto::DeviceGetAllAnalogIORequest& request);
  std::pair<bool, errors::Err> GetDigitalIO(const dto::DeviceGetDigitalIORequest& request);
  std::pair<double, errors::Err> GetAnalogIO(const dto::DeviceGetAnalogIORequest& request);
  errors::Err SetDigitalOutput(const dto::DeviceSetDigitalOutputRequest& request);
  errors::Err SetAllDigitalOutputs(const dto::DeviceSetAllDigitalOutputsRequest& request);
  errors::Err SetAllDigitalOutputsSchedule(const dto::DeviceSetAllDigitalOutputsScheduleRequest& request);
  errors::Err SetAnalogOutput(const dto::DeviceSetAnalogOutputRequest& request);
  errors::Err SetAnalogOutputSchedule(const dto::DeviceSetAnalogOutputScheduleRequest& request);
  errors::Err SetAllAnalogOutputs(const dto::DeviceSetAllAnalogOutputsRequest& request);
  errors::Err SetAllAnalogOutputsSchedule(const dto::DeviceSetAllAnalogOutputsScheduleRequest& request);
  errors::Err CancelOutputSchedule(const dto::DeviceCancelOutputScheduleRequest& request);
  errors::Err CancelAllOutputsSchedule(const dto::DeviceCancelAllOutputsScheduleRequest& request);
  errors::Err SetLowpassFilter(const dto::DeviceSetLowpassFilterRequest& request);
  errors::Err SetIoLabel(const dto::SetIoPortLabelRequest& request);
  std::pair<std::string, errors::Err> GetIoLabel(const dto::GetIoPortLabelRequest& request);
  std::pair<std::vector<dto::AsciiIoPortLabel>, errors::Err> GetAllIoLabels(const common::DeviceTargetImpl& target);

  void registerCallbacks();

 private:
  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
  ioc::StorageManager& storage_;
};

// Builds the manager and registers its request paths.
std::unique_ptr<deviceIOManager> NewDeviceIOManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                    ioc::StorageManager& storage);

}  // namespace deviceio
