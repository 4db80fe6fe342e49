// A WDI sensor whose closes run in the background, when no thread can
// start: the close runs on the caller, after the background close that
// finished earlier is joined. Runs in a child process whose thread starts
// fail.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dto/common.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_microscopy.h"
#include "support/host_calls.h"
#include "support/thread_starts.h"
#include "support/wdi_peer.h"

namespace wdithreadstest {
using namespace testsupport;

constexpr int kMode = 0;

int32_t OpenSensor(WdiPeer& peer) {
  dto::OpenInterfaceRequest req;
  req.hostName = "127.0.0.1";
  req.port = peer.Port();
  auto r = CallFor<dto::IntResponse>("wdi/open", &req, kMode);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.record.value;
}

dto::InterfaceEmptyRequest Handle(int32_t h) {
  dto::InterfaceEmptyRequest req;
  req.interfaceId = h;
  return req;
}

TEST(WdiThreadStartsChild, DISABLED_ClosesRunOnTheCaller) {
  WdiPeer peer;
  peer.SetIdentity(11, 3, 2, 7, 4242);
  ResetLibrary();
  // A sensor freed while threads still start: its close ran on a thread of
  // its own, which has finished and waits to be joined.
  auto first = Handle(OpenSensor(peer));
  ASSERT_TRUE(CallPath("wdi/free", &first, kMode).ok());
  ASSERT_TRUE(peer.WaitForHangup());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its thread marks itself done
  auto second = Handle(OpenSensor(peer));
  ASSERT_GT(second.interfaceId, 0);

  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  // A bad reply closes the sensor in the background: here on the caller.
  peer.Fault(WdiPeer::BadChecksum);
  auto st = CallFor<dto::WdiGetStatusResponse>("wdi/get_status", &second, kMode);
  EXPECT_EQ(st.error(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(st.message(), "connection failed: transport error: checksum error");
  EXPECT_TRUE(peer.WaitForHangup());
  st = CallFor<dto::WdiGetStatusResponse>("wdi/get_status", &second, kMode);
  EXPECT_EQ(st.error(), dto::Errors::ConnectionClosed);

  // And the close of a free.
  auto third = Handle(OpenSensor(peer));
  ASSERT_GT(third.interfaceId, 0);
  ASSERT_TRUE(CallPath("wdi/free", &third, kMode).ok());
  EXPECT_TRUE(peer.WaitForHangup());
  EXPECT_TRUE(CallPath("wdi/free", &second, kMode).ok());
}

TEST(WdiThreadStarts, ClosesRunOnTheCallerWhenNoThreadStarts) {
  RunChildTest("WdiThreadStartsChild.DISABLED_ClosesRunOnTheCaller");
}

}  // namespace wdithreadstest
