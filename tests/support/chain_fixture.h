// A simulated device chain reached through the C boundary, in both
// encodings: the base of the tests that drive devices by their paths.
//
//   class Stages : public ChainTest {
//    protected:
//     Stages() : ChainTest({.chain = {.extraArgs = {"--product", "2:stage"}},
//                           .fixtureDb = true, .identify = {1, 2}}) {}
//   };
//   TEST_P(Stages, Homes) {
//     auto req = To<dto::DeviceHomeRequest>(1, 1);
//     ASSERT_TRUE(Call("device/home", req).ok());
//     EXPECT_EQ(chain_.Control("get 1 1 pos"), "OK 0");
//   }
//   INSTANTIATE_TEST_SUITE_P(Modes, Stages, ::testing::Values(0, 1), ModeName);
//
// SetUp opens one TCP connection to the chain (id_). With fixtureDb it
// first turns the device database's store off and points the database at
// the fixture file, then identifies the listed devices. TearDown frees every
// connection Open opened and puts the database back to the library's
// start-up selection (the web service, the store on).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dto/requests_connection.h"
#include "support/device_chain.h"
#include "support/host_calls.h"

namespace testsupport {

struct ChainSetup {
  DeviceChainOptions chain{};
  bool fixtureDb = false;
  // Open the connection in SetUp; without it the test opens its own (id_ =
  // Open()), and nothing is identified.
  bool open = true;
  std::vector<int32_t> identify{};
  // Forget the commands SetUp sent, so that History starts empty.
  bool clearHistory = false;
};

class ChainTest : public QrnModeTest {
 protected:
  explicit ChainTest(ChainSetup setup = {});

  void SetUp() override;
  void TearDown() override;

  // One more TCP connection to a chain (this one when port is 0), freed
  // by TearDown; 0 and a test failure when it cannot be opened.
  int32_t Open(int port = 0);
  int32_t OpenWith(dto::OpenInterfaceRequest& req);
  // Frees a connection Open opened, so that TearDown leaves it alone; false
  // and a test failure when the library refuses.
  bool Free(int32_t id);
  // Identifies a device on id_; a fatal failure when that fails.
  void Identify(int32_t device = 1);

  // A request addressed to a device (and an axis, where the record has one)
  // of id_.
  template <class R>
  R To(int32_t device = 1, int32_t axis = 0) const {
    R r;
    r.interfaceId = id_;
    r.device = device;
    if constexpr (requires { r.axis; }) r.axis = axis;
    return r;
  }
  Answer Call(const std::string& path, dto::Message& req) { return CallPath(path, &req, mode()); }
  template <class R>
  CallResult<R> Get(const std::string& path, dto::Message& req) {
    return CallFor<R>(path, &req, mode());
  }

  // The words of the last command the chain received, without address,
  // message id and checksum ("get pos"); the control reply when there is
  // none.
  std::string LastCommand();
  // The number of lines the chain has received so far; -1 when unknown.
  long Lines();
  // The commands the chain received since the last call, as "<device>
  // <axis> <text>" joined by " | "; forgets them.
  std::string History();
  // The same as a list, without the bare polls that carry no command.
  std::vector<std::string> Commands();

  DeviceChain chain_;
  int32_t id_ = 0;  // the connection SetUp opened

 private:
  ChainSetup setup_;
  std::vector<int32_t> opened_;
};

}  // namespace testsupport
