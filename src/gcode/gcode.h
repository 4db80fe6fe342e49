// The G-code manager: the table of translators, each named by an int32
// handle, and the eighteen "gcode/" request paths. Requests for different
// translators run in parallel; each translator serialises its own.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "gcode/translator.h"
#include "ioc/device_manager.h"
#include "ioc/devicedb.h"
#include "ioc/gateway_manager.h"
#include "ioc/streams.h"
#include "ioc/units.h"
#include "utils/token_map.h"

namespace gcode {

class gcodeManager {
 public:
  // streamManager may be null: live translators then cannot be created.
  gcodeManager(ioc::GatewayManager& gateway, ioc::DeviceDb& deviceDb, ioc::Units& units,
               ioc::DeviceManager& deviceManager, ioc::StreamManager* streamManager)
      : gateway_(gateway),
        deviceDb_(deviceDb),
        units_(units),
        deviceManager_(deviceManager),
        streamManager_(streamManager) {}

  // Registers the eighteen paths.
  void Register();

  std::pair<std::shared_ptr<translator>, errors::Err> getTranslator(int32_t handle) const;
  // Stores a new translator under a new handle, which becomes its ID.
  int32_t store(std::unique_ptr<translator> t);

 private:
  ioc::GatewayManager& gateway_;
  ioc::DeviceDb& deviceDb_;
  ioc::Units& units_;
  ioc::DeviceManager& deviceManager_;
  ioc::StreamManager* streamManager_;
  utils::TokenMap<std::shared_ptr<translator>> translators_;
};

std::unique_ptr<gcodeManager> NewGCode(ioc::GatewayManager& gateway, ioc::DeviceDb& deviceDb, ioc::Units& units,
                                       ioc::DeviceManager& deviceManager, ioc::StreamManager* streamManager);

}  // namespace gcode
