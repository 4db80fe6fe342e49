// Device triggers: numbered rules that a device evaluates itself, which
// fire when their condition ("when") becomes true and then run up to two
// actions ("a", "b"), optionally a limited number of times. The manager
// keeps no trigger state: it turns requests into the device's "trigger"
// commands (values converted to native units), reads configurations and
// states back, and keeps trigger labels in the device's storage.
//
// A device that lacks a trigger command (a BADCOMMAND rejection, or any
// NotSupported failure of an exchange) gives NotSupported "The specified
// device does not support this trigger functionality: ...".
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/targets.h"
#include "dto/requests_generic.h"
#include "dto/requests_settings.h"
#include "dto/requests_triggers.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "ioc/triggers.h"

namespace triggers {

// The key under which a trigger's label is stored at device level.
std::string labelKey(int32_t triggerNumber);

class triggersManager final : public ioc::Triggers {
 public:
  triggersManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices, ioc::StorageManager& storage)
      : gateway_(gateway), devices_(devices), storage_(storage) {}

  // ioc::Triggers
  errors::Err TriggerClearAction(const dto::TriggerClearActionRequest& request) override;
  errors::Err TriggerDisable(const dto::TriggerEmptyRequest& request) override;
  errors::Err TriggerEnable(const dto::TriggerEnableRequest& request) override;
  errors::Err TriggerFireWhen(const dto::TriggerFireWhenRequest& request) override;
  std::pair<dto::AsciiTriggerState, errors::Err> TriggerGetState(const dto::TriggerEmptyRequest& request) override;
  errors::Err TriggerOnFire(const dto::TriggerOnFireRequest& request) override;
  std::pair<dto::IntResponse, errors::Err> TriggersGetSetting(const dto::DeviceGetSettingRequest& request) override;
  std::pair<dto::TriggerStates, errors::Err> TriggersGetStates(const dto::DeviceEmptyRequest& request) override;

  std::pair<dto::AsciiTriggerEnabledState, errors::Err> triggerGetEnabledState(const dto::TriggerEmptyRequest& request);
  errors::Err triggerFireWhenDistanceTravelled(const dto::TriggerFireWhenDistanceTravelledRequest& request,
                                               bool encoder);
  errors::Err triggerFireWhenIo(const dto::TriggerFireWhenIoRequest& request);
  errors::Err triggerFireWhenSetting(const dto::TriggerFireWhenSettingRequest& request, bool absolute);
  errors::Err triggerFireAtInterval(const dto::TriggerFireAtIntervalRequest& request);
  errors::Err triggerOnFireSet(const dto::TriggerOnFireSetRequest& request);
  errors::Err triggerOnFireSetToSetting(const dto::TriggerOnFireSetToSettingRequest& request);
  std::pair<dto::StringResponse, errors::Err> triggerGetLabel(const dto::TriggerEmptyRequest& request);
  errors::Err triggerSetLabel(const dto::TriggerSetLabelRequest& request);
  std::pair<dto::TriggerEnabledStates, errors::Err> triggersGetEnabledStates(const dto::DeviceEmptyRequest& request);
  std::pair<dto::StringArrayResponse, errors::Err> triggersGetAllLabels(const dto::DeviceEmptyRequest& request);

  void registerCallbacks();

 private:
  // One device-level command; its failure goes through the supported check.
  std::pair<communication::Response, errors::Err> send(const common::DeviceTargetImpl& target,
                                                      const std::string& command);
  // A setting value in native units for the target's device or axis.
  std::pair<double, errors::Err> convertSettingValue(const common::AxisTargetImpl& target, const std::string& setting,
                                                     double value, const std::string& unit);
  std::pair<std::string, errors::Err> showData(const common::DeviceTargetImpl& target);

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
  ioc::StorageManager& storage_;
};

// Builds the manager and registers its 21 request paths.
std::unique_ptr<triggersManager> NewTriggersManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                    ioc::StorageManager& storage);

// Replaces the failure of a trigger exchange that shows the device lacks
// the command (BADCOMMAND, or any NotSupported) by NotSupported naming
// trigger functionality; others pass unchanged.
errors::Err checkTriggersSupported(errors::Err err);

}  // namespace triggers
