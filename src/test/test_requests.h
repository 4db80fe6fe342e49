// The "test/" request paths: host bindings exercise their side of the
// boundary with them, without any device.
#pragma once

#include <memory>
#include <string>

#include "dto/test_records.h"
#include "ioc/gateway_manager.h"

namespace test {

class TestGateway {
 public:
  // Registers the eight test paths with the gateway.
  explicit TestGateway(ioc::GatewayManager& gw);

 private:
  void EmitEvent();

  ioc::GatewayManager& gateway_;
};

std::unique_ptr<TestGateway> NewTestRequests(ioc::GatewayManager& gw);

// The mutation that "test/mutate_variant" applies to one variant.
dto::Result<dto::TestVariant> MutateVariant(const dto::TestVariant& in);

// The text with its code points in reverse order; every byte that does not
// start a valid UTF-8 sequence counts as one U+FFFD.
std::string ReverseCodePoints(const std::string& text);

}  // namespace test
