// A host at its thread limit: no thread of the library can start. What a
// host reaches through the C boundary then still works, or fails with an
// error of the library's kinds; nothing ends the process or hangs. Each
// case runs in a child process whose thread starts fail (the peers start
// before that).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <string>
#include <vector>

#include "communication/pipe_name.h"
#include "dto/ascii.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "interfaces/workers.h"
#include "support/binary_peer.h"
#include "support/device_chain.h"
#include "support/device_db_env.h"
#include "support/host_calls.h"
#include "support/node_peer.h"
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
  DeviceChainOptions pty;
  pty.pty = true;
  DeviceChain ptyChain(pty);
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
  dto::OpenInterfaceRequest serial;
  serial.interfaceType = dto::InterfaceType::SerialPort;
  serial.portName = ptyChain.Path();
  serial.baudRate = 115200;
  serial.rejectRoutedConnection = true;
  dto::OpenInterfaceRequest tested = serial;
  tested.testPort = true;
  dto::OpenBinaryInterfaceRequest binary;
  binary.interfaceType = dto::InterfaceType::Tcp;
  binary.hostName = "127.0.0.1";
  binary.port = binaryPeer->Port();
  struct Case {
    const char* name;
    const char* path;
    dto::Message* request;
    std::string message;
  } const refusals[] = {
      {"TCP", "interface/open", &req, noReader},
      {"serial port", "interface/open", &serial, noReader},
      {"serial port, tested", "interface/open", &tested,
       "Cannot start the port test: Resource temporarily unavailable"},
      {"binary TCP", "binary/interface/open", &binary, noReader},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = CallFor<dto::OpenInterfaceResponse>(c.path, c.request, kMode);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), dto::Errors::InternalError);
    EXPECT_EQ(refused.message(), c.message);
  }
  // Each refused port was closed again: the pty is not left busy.
  auto reopenedPort = CallFor<dto::OpenInterfaceResponse>("interface/open", &serial, kMode);
  EXPECT_EQ(reopenedPort.message(), noReader);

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

// Through message routers: a share opened before the limit was met goes on
// working and closes; a new one, or its reopen, is refused because the
// router client's threads cannot start, and so is a port of the local
// router (its own port, tried next, does not exist).
TEST(InterfaceThreadStartsChild, DISABLED_RoutedConnectionsAtTheLimit) {
  if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
  DeviceChain chain;
  NodePeer share("router.js", {"--tcp", "--version", "1.2", "--conn", "share=" + std::to_string(chain.Port())});
  const int port = std::stoi(share.Ready());
  char tmpl[] = "/tmp/qrn-routed-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string socket = dir + "/router.sock";
  ::setenv(communication::kMessageRouterPipeEnv, socket.c_str(), 1);
  NodePeer local("router.js", {"--unix", socket, "--version", "1.3", "--conn",
                               "/dev/ttyRouted0=" + std::to_string(chain.Port())});
  ResetLibrary();
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::NetworkShare;
  req.hostName = "127.0.0.1";
  req.port = port;
  auto opened = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, kMode);
  ASSERT_TRUE(opened.ok()) << opened.message();
  dto::InterfaceEmptyRequest same;
  same.interfaceId = opened.record.interfaceId;

  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  const std::string noClient = "Cannot start the message router client: Resource temporarily unavailable";
  auto refused = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, kMode);
  EXPECT_EQ(refused.error(), dto::Errors::InternalError);
  EXPECT_EQ(refused.message(), noClient);
  dto::OpenInterfaceRequest serial;
  serial.interfaceType = dto::InterfaceType::SerialPort;
  serial.portName = "/dev/ttyRouted0";
  serial.baudRate = 115200;
  auto notThere = CallFor<dto::OpenInterfaceResponse>("interface/open", &serial, kMode);
  EXPECT_FALSE(notThere.ok());
  EXPECT_EQ(notThere.error(), dto::Errors::ConnectionFailed) << notThere.message();

  for (int device : {1, 2}) {
    dto::GenericCommandRequest cmd;
    cmd.interfaceId = same.interfaceId;
    cmd.device = device;
    auto reply = CallFor<dto::AsciiResponse>("interface/generic_command", &cmd, kMode);
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(reply.record.deviceAddress, device);
  }
  EXPECT_TRUE(CallPath("interface/close", &same, kMode).ok());
  auto reopened = CallPath("interface/reopen", &same, kMode);
  EXPECT_EQ(reopened.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(reopened.envelope.errorMessage, noClient);
  EXPECT_TRUE(CallPath("interface/free", &same, kMode).ok());
  ::unsetenv(communication::kMessageRouterPipeEnv);
  std::filesystem::remove_all(dir);
}

TEST(InterfaceThreadStarts, RoutedConnectionsAtTheLimitWorkOrAreRefused) {
  RunChildTest("InterfaceThreadStartsChild.DISABLED_RoutedConnectionsAtTheLimit");
}

// The event worker starts with the first event: without a thread the event
// is dropped (and logged), never queued for a worker that is not there, and
// the worker's end does not wait.
TEST(InterfaceThreadStartsChild, DISABLED_EventsWithoutAWorker) {
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> delivered{0};
  {
    interfaces::EventWorker worker;
    EXPECT_FALSE(worker.Post([&] { ++delivered; }));
    EXPECT_FALSE(worker.Post([&] { ++delivered; }));
  }
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(InterfaceThreadStarts, EventsWithoutAWorkerAreDropped) {
  RunChildTest("InterfaceThreadStartsChild.DISABLED_EventsWithoutAWorker");
}

}  // namespace interfacethreadstest
