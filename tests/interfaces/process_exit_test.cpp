// A host that exits while its connections are still busy: the library's
// readers and event worker go on running while the process tears down its
// static objects, and must not crash it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "dto/requests_connection.h"
#include "support/ascii_peer.h"
#include "support/child_process.h"
#include "support/host_calls.h"

namespace processexittest {
using namespace testsupport;
using namespace std::chrono_literals;

// Run as a child: opens a connection to the device at QRN_TEST_PORT, waits
// for its alerts to arrive as events and leaves with the connection open
// and the device still talking.
TEST(ProcessExitChild, DISABLED_LeaveWithABusyConnection) {
  const char* port = std::getenv("QRN_TEST_PORT");
  ASSERT_NE(port, nullptr);
  HostEvents& events = HostEvents::Install(0);
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Tcp;
  req.hostName = "127.0.0.1";
  req.port = std::atoi(port);
  auto open = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, 0);
  ASSERT_TRUE(open.ok()) << open.message();
  ASSERT_TRUE(events.WaitForCount("interface/alert", 1));
}

TEST(ProcessExit, ReadersStillBusyAtExitDoNotCrashTheHost) {
  auto peer = AsciiPeer::Tcp();
  std::atomic<bool> stop{false};
  // Alerts without pause, so that every exit finds the reader parsing
  // lines and the event worker delivering them.
  std::thread device([&] {
    std::string burst;
    for (int i = 0; i < 50; i++) burst += "!01 0 IDLE --\n";
    while (!stop) {
      peer->SendBytes(burst);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int run = 0; run < 8; run++) {
    auto r = RunSelfTest("ProcessExitChild.DISABLED_LeaveWithABusyConnection",
                         {"QRN_TEST_PORT=" + std::to_string(peer->Port())});
    EXPECT_EQ(r.exitCode, 0) << "run " << run << ": " << r.output;
    if (r.exitCode != 0) break;
  }
  stop = true;
  device.join();
}

}  // namespace processexittest
