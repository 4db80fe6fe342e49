// The request path that switches the process log output.
#pragma once

#include <memory>

#include "ioc/gateway_manager.h"

namespace logging {

class logManager {
 public:
  explicit logManager(ioc::GatewayManager& gateway) : gateway_(gateway) {}
  void register_();

 private:
  ioc::GatewayManager& gateway_;
};

// Registers "logging/set_output", then applies QUARNKIT_LOG.
std::unique_ptr<logManager> NewLogging(ioc::GatewayManager& gateway);

}  // namespace logging
