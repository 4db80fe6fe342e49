// A host at its thread limit: no thread of the library can start. What a
// host reaches through the C boundary then still works, or fails with an
// error of the library's kinds; nothing ends the process or hangs. Each
// case runs in a child process whose thread starts fail (the peers start
// before that).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "support/binary_peer.h"
#include "support/device_chain.h"
#include "support/device_db_env.h"
#include "support/host_calls.h"
#include "support/thread_starts.h"

namespace interfacethreadstest {
using namespace testsupport;

constexpr int kMode = 0;

dto::OpenInterfaceRequest TcpTo(int port) {
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Tcp;
  req.hostName = "127.0.0.1";
  req.port = port;
  return req;
}

// A connection opened before the limit was met goes on working: devices are
// found and identified (from the database file, whose checksum worker
// cannot start), commands are answered, and it closes and frees. A new one,
// whose reader cannot start, is refused at once; so is a reopen.
TEST(InterfaceThreadStartsChild, DISABLED_ConnectionsAtTheLimit) {
  DeviceChain chain;
  auto binaryPeer = BinaryPeer::Tcp();
  ResetLibrary();
  dto::ToggleDeviceDbStoreRequest store;
  store.toggleOn = false;
  ASSERT_TRUE(CallPath("device_db/toggle_store", &store, kMode).ok());
  dto::SetDeviceDbSourceRequest source;
  source.sourceType = dto::DeviceDbSourceType::File;
  source.urlOrFilePath = DeviceDbFixturePath();
  ASSERT_TRUE(CallPath("device_db/set_source", &source, kMode).ok());
  auto req = TcpTo(chain.Port());
  auto opened = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, kMode);
  ASSERT_TRUE(opened.ok()) << opened.message();
  const int32_t id = opened.record.interfaceId;

  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  const std::string noReader = "Cannot start the reader loop: Resource temporarily unavailable";
  auto refused = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, kMode);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), dto::Errors::InternalError);
  EXPECT_EQ(refused.message(), noReader);
  dto::OpenBinaryInterfaceRequest binary;
  binary.interfaceType = dto::InterfaceType::Tcp;
  binary.hostName = "127.0.0.1";
  binary.port = binaryPeer->Port();
  auto binaryRefused = CallFor<dto::OpenInterfaceResponse>("binary/interface/open", &binary, kMode);
  EXPECT_FALSE(binaryRefused.ok());
  EXPECT_EQ(binaryRefused.error(), dto::Errors::InternalError);
  EXPECT_EQ(binaryRefused.message(), noReader);

  dto::DeviceDetectRequest detect;
  detect.interfaceId = id;
  detect.identifyDevices = true;
  auto found = CallFor<dto::DeviceDetectResponse>("device/detect", &detect, kMode);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.devices, (std::vector<int32_t>{1, 2}));
  dto::DeviceIdentifyRequest identify;
  identify.interfaceId = id;
  identify.device = 2;
  auto identity = CallFor<dto::AsciiDeviceIdentity>("device/identify", &identify, kMode);
  ASSERT_TRUE(identity.ok()) << identity.message();
  EXPECT_EQ(identity.record.axisCount, 2);
  dto::GenericCommandRequest cmd;
  cmd.interfaceId = id;
  cmd.device = 1;
  cmd.axis = 1;
  cmd.command = "get pos";
  auto reply = CallFor<dto::AsciiResponse>("interface/generic_command", &cmd, kMode);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply.record.replyFlag, "OK");

  dto::InterfaceEmptyRequest same;
  same.interfaceId = id;
  auto closed = CallPath("interface/close", &same, kMode);
  EXPECT_TRUE(closed.ok()) << closed.envelope.errorMessage;
  auto reopened = CallPath("interface/reopen", &same, kMode);
  EXPECT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(reopened.envelope.errorMessage, noReader);
  auto freed = CallPath("interface/free", &same, kMode);
  EXPECT_TRUE(freed.ok()) << freed.envelope.errorMessage;
}

TEST(InterfaceThreadStarts, ConnectionsAtTheLimitWorkOrAreRefused) {
  RunChildTest("InterfaceThreadStartsChild.DISABLED_ConnectionsAtTheLimit");
}

}  // namespace interfacethreadstest
