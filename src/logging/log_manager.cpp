/*
 * Connects the gateway's request path to SetOutput, and applies the environment's choice once at
 * creation.
 */
#include "logging/log_manager.h"

#include "dto/requests_tools.h"
#include "logging/log.h"

namespace logging {

void logManager::register_() {
  gateway_.Register<dto::SetLogOutputRequest>(
      "logging/set_output", [](dto::SetLogOutputRequest& req) -> gateway::Reply {
        // An absent path becomes "", which only File mode would try to open.
        return SetOutput(req.mode, req.filePath.value_or(""));
      });
}

std::unique_ptr<logManager> NewLogging(ioc::GatewayManager& gateway) {
  auto m = std::make_unique<logManager>(gateway);
  m->register_();
  ConfigureFromEnvironment();
  return m;
}

}  // namespace logging
