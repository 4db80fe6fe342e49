// Device triggers as other managers see them: the operations that save and
// restore a device's triggers. Each behaves exactly as its request path.
#pragma once

#include <utility>

#include "dto/ascii.h"
#include "dto/requests_generic.h"
#include "dto/requests_settings.h"
#include "dto/requests_triggers.h"
#include "errors/errors.h"

namespace ioc {

class Triggers {
 public:
  virtual ~Triggers() = default;

  virtual errors::Err TriggerClearAction(const dto::TriggerClearActionRequest& request) = 0;
  virtual errors::Err TriggerDisable(const dto::TriggerEmptyRequest& request) = 0;
  virtual errors::Err TriggerEnable(const dto::TriggerEnableRequest& request) = 0;
  virtual errors::Err TriggerFireWhen(const dto::TriggerFireWhenRequest& request) = 0;
  virtual std::pair<dto::AsciiTriggerState, errors::Err> TriggerGetState(
      const dto::TriggerEmptyRequest& request) = 0;
  virtual errors::Err TriggerOnFire(const dto::TriggerOnFireRequest& request) = 0;
  virtual std::pair<dto::IntResponse, errors::Err> TriggersGetSetting(
      const dto::DeviceGetSettingRequest& request) = 0;
  virtual std::pair<dto::TriggerStates, errors::Err> TriggersGetStates(
      const dto::DeviceEmptyRequest& request) = 0;
};

}  // namespace ioc
