// One line lost on the way, as a serial link loses a line that fails its
// checksum: the request whose answer it belonged to fails, and never
// succeeds with part of its answer missing. Through the C boundary against
// the simulated chain behind a proxy that drops exactly one chosen line
// (checksums on).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "communication/request_manager.h"
#include "dto/requests_connection.h"
#include "dto/requests_stream.h"
#include "errors/errors_detail.h"
#include "support/chain_fixture.h"
#include "support/device_link.h"
#include "support/line_proxy.h"
#include "utils/format.h"

namespace lostlinestest {
namespace {

using namespace std::chrono_literals;
using testsupport::LineProxy;
using Clock = std::chrono::steady_clock;

// The chain reached through a LineProxy: id_ is a connection to the proxy.
class LostLines : public testsupport::ChainTest {
 protected:
  LostLines() : ChainTest({.open = false}) {}

  void SetUp() override {
    ChainTest::SetUp();
    if (HasFatalFailure()) return;
    proxy_ = std::make_unique<LineProxy>(chain_.Port());
    id_ = Open(proxy_->Port());
    ASSERT_NE(id_, 0);
  }

  testsupport::CallResult<dto::GenericCommandResponseCollection> Collect(int32_t device, const std::string& command,
                                                                         int32_t timeoutMs) {
    dto::GenericCommandRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.command = command;
    req.timeout = timeoutMs;
    return testsupport::CallFor<dto::GenericCommandResponseCollection>("interface/generic_command_multi_response", &req,
                                                          mode());
  }

  std::unique_ptr<LineProxy> proxy_;
};

TEST_P(LostLines, ACollectionFromOneDeviceWhoseCommandWentUnansweredTimesOut) {
  struct Case {
    const char* name;
    LineProxy::From from;
    const char* pattern;  // the one line lost; none: every line passes
  };
  const Case cases[] = {
      {"every line passes", LineProxy::From::Host, nullptr},
      {"the command line lost", LineProxy::From::Host, "^/1 0 \\d\\d get deviceid"},
      {"the command's reply lost", LineProxy::From::Device, "^@01 0 \\d\\d OK IDLE -- 50001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t dropped = proxy_->Dropped().size();
    if (c.pattern) proxy_->Drop(c.from, c.pattern);
    const auto start = Clock::now();
    auto r = Collect(1, "get deviceid", 300);
    const auto took = Clock::now() - start;
    if (!c.pattern) {
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_EQ(r.record.responses.size(), 1u);
      EXPECT_EQ(r.record.responses[0]->data, "50001");
      EXPECT_LT(took, 300ms);  // ended by the bare header's reply
      continue;
    }
    ASSERT_EQ(proxy_->Dropped().size(), dropped + 1);
    if (r.ok() && !r.record.responses.empty()) ADD_FAILURE() << "answered " << r.record.responses[0]->data;
    EXPECT_EQ(r.error(), dto::Errors::RequestTimeout);
    EXPECT_EQ(r.message(), "Device has not responded in given timeout");
    EXPECT_GE(took, 300ms);
    // The connection answers the next collection in full.
    auto next = Collect(1, "get deviceid", 1000);
    ASSERT_TRUE(next.ok()) << next.message();
    ASSERT_EQ(next.record.responses.size(), 1u);
    EXPECT_EQ(next.record.responses[0]->data, "50001");
  }
}

TEST_P(LostLines, ACollectionFromAllDevicesStillEndsByItsTimeLimit) {
  const auto start = Clock::now();
  auto r = Collect(0, "get deviceid", 300);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r.record.responses.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(r.record.responses[i]->deviceAddress, static_cast<int32_t>(i + 1));
    EXPECT_EQ(r.record.responses[i]->data, "50001");
  }
  EXPECT_GE(took, 300ms);
}

INSTANTIATE_TEST_SUITE_P(Modes, LostLines, ::testing::Values(0, 1), testsupport::ModeName);

}  // namespace
}  // namespace lostlinestest
