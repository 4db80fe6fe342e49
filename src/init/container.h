// The one container of the process: it owns the gateway and every manager
// for the life of the process. Nothing in it is ever torn down.
#pragma once

#include <memory>

#include "gateway/call_manager.h"
#include "test/test_requests.h"

namespace init {

struct Container {
  std::unique_ptr<gateway::CallManager> gatewayManager;
  std::unique_ptr<test::TestGateway> testRequests;
};

}  // namespace init
