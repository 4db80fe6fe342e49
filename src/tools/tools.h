// Request paths about the library itself and the machine it runs on: the
// host binding's version check, the settings every connection shares,
// serial-port listing and the socket paths of local services.
#pragma once

#include <memory>
#include <string>

#include "ioc/gateway_manager.h"

namespace tools {

class tools {
 public:
  explicit tools(ioc::GatewayManager& gateway) : gateway_(gateway) {}
  void register_();

 private:
  ioc::GatewayManager& gateway_;
};

// Creates the tools manager and registers its paths.
std::unique_ptr<tools> NewTools(ioc::GatewayManager& gateway);

// The failure of "library/check_version" for a version other than the
// library's own; the hint depends on the host code.
std::string VersionMismatchMessage(const std::string& requested, const std::string& host);

}  // namespace tools
