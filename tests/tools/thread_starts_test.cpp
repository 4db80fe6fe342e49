// Device discovery when no thread can start: it fails at once with an
// OSError that says so. Runs in a child process whose thread starts fail.
#include <gtest/gtest.h>

#include "dto/requests_tools.h"
#include "support/host_calls.h"
#include "support/thread_starts.h"

namespace toolsthreadstest {
using namespace testsupport;

TEST(ToolsThreadStartsChild, DISABLED_DiscoveryFailsAtOnce) {
  ResetLibrary();
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  for (int mode : {0, 1}) {
    Qrn().set_serialization_mode(mode);
    dto::DiscoverMdnsRequest req;
    req.duration = 100;
    auto r = CallFor<dto::DiscoverTCPDevicesResponse>("tools/discover_tcp_devices", &req, mode);
    EXPECT_EQ(r.error(), dto::Errors::OsFailed);
    EXPECT_EQ(r.message(), "Cannot start a discovery query: Resource temporarily unavailable");
  }
}

TEST(ToolsThreadStarts, DiscoveryFailsAtOnceWhenNoThreadStarts) {
  RunChildTest("ToolsThreadStartsChild.DISABLED_DiscoveryFailsAtOnce");
}

}  // namespace toolsthreadstest
